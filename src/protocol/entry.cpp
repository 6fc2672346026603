// The entry point of the static, position-independent x86_64 daemon (CMake
// links it in only there). Before anything runs, the C library's start-up
// writes its fixed-up addresses over most of the writable segment (OpenSSL's
// method tables above all), one copy-on-write page fault a page. One
// madvise(MADV_POPULATE_WRITE) over the segment makes those copies in a
// single system call; then the C library's own entry runs as if entered
// from the kernel.
//
// Written in assembly: nothing here may need a fixed-up address, the stack,
// or a register _start reads. The kernel hands _start the stack pointer (argc,
// argv, the environment and the auxiliary vector above it) and %rdx (a
// function for atexit, 0 for a program without an interpreter); neither
// changes here. The system call clobbers %rax, %rcx and %r11, which _start
// does not read. A kernel without the advice (before 5.14) answers EINVAL,
// and the faults then happen as before: the result is not looked at.
asm(R"(
    .text
    .globl qv_start
    .type qv_start, @function
qv_start:
    endbr64
    mov %rdx, %r12                  # _start's %rdx, kept across the system call
    lea __ehdr_start(%rip), %r8     # where the program was placed
    mov 32(%r8), %r9                # e_phoff
    add %r8, %r9
    movzwl 56(%r8), %r10d           # e_phnum
1:
    test %r10d, %r10d
    jz 3f
    cmpl $1, (%r9)                  # PT_LOAD
    jne 2f
    testl $2, 4(%r9)                # PF_W
    jz 2f
    mov 16(%r9), %rdi               # p_vaddr to p_vaddr + p_filesz: the part read
    add %r8, %rdi                   # from the file; zero pages past it fault only
    mov 32(%r9), %rsi               # where they are used
    add %rdi, %rsi
    and $-4096, %rdi
    sub %rdi, %rsi
    mov $23, %edx                   # MADV_POPULATE_WRITE
    mov $28, %eax                   # madvise
    syscall
2:
    add $56, %r9                    # sizeof(Elf64_Phdr)
    dec %r10d
    jmp 1b
3:
    mov %r12, %rdx
    jmp _start
    .size qv_start, .-qv_start
)");
