// The entry point of the static, position-independent x86_64 daemon (CMake
// links it in only there). Before anything runs, the C library's start-up
// writes its fixed-up addresses over most of the writable segment (OpenSSL's
// method tables above all), one copy-on-write page fault a page. One
// madvise(MADV_POPULATE_WRITE) over the segment makes those copies in a
// single system call. The packed relative fix-ups (DT_RELR, some twenty
// thousand) are applied here too: the C library's loop tests each bit of a
// bitmap word in turn, a mispredicted branch for every other address, where
// this one jumps from set bit to set bit. Their size in the dynamic section
// is then set to 0, so the C library finds none left and applies the rest
// (the resolver-chosen functions) as before; then its own entry runs as if
// entered from the kernel.
//
// OpenSSL's read-only tables lie apart, between qv_late_start and
// qv_late_end (cmake/late-fixups.ld; a link without that layout defines both
// at one place). Their pages are neither copied nor fixed up here: where the
// list is, the load bias and the range are left in qv_late_fixups for
// fix_up_openssl_tables() (src/base/latefixups.h), which a plain session
// never needs. Each page a new process touches costs it a fault, and these
// were the larger part of those the start made.
//
// Written in assembly: nothing here may need a fixed-up address, the stack,
// or a register _start reads. The kernel hands _start the stack pointer (argc,
// argv, the environment and the auxiliary vector above it) and %rdx (a
// function for atexit, 0 for a program without an interpreter); neither
// changes here. The system call clobbers %rax, %rcx and %r11. A kernel
// without the advice (before 5.14) answers EINVAL, and the faults then happen
// as before: the result is not looked at.
asm(R"(
    .text
    .globl qv_start
    .type qv_start, @function
qv_start:
    endbr64
    mov %rdx, %r12                  # _start's %rdx, kept across the system calls
    lea __ehdr_start(%rip), %r8     # where the program was placed: the load bias,
    lea qv_late_start(%rip), %r13   # as it is linked at 0; the tables left for later
    lea qv_late_end(%rip), %r14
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
    mov 32(%r9), %rbp               # where they are used
    add %rdi, %rbp
    and $-4096, %rdi
    mov %rdi, %rbx                  # [%rbx, %rbp): the part after the tables, or all
    cmp %r13, %rbp
    jbe 12f
    cmp %r14, %rdi
    jae 12f
    mov %r14, %rbx
    cmp %r13, %rdi                  # the part before them
    jae 12f
    mov %r13, %rsi
    sub %rdi, %rsi
    mov $23, %edx                   # MADV_POPULATE_WRITE
    mov $28, %eax                   # madvise
    syscall
12:
    cmp %rbx, %rbp
    jbe 2f
    mov %rbx, %rdi
    mov %rbp, %rsi
    sub %rdi, %rsi
    mov $23, %edx
    mov $28, %eax
    syscall
2:
    add $56, %r9                    # sizeof(Elf64_Phdr)
    dec %r10d
    jmp 1b

3:                                  # DT_RELR's start into %rsi, DT_RELRSZ's entry into %r11
    lea _DYNAMIC(%rip), %r9
    xor %esi, %esi
    xor %r11d, %r11d
4:
    mov (%r9), %rax                 # d_tag
    test %rax, %rax                 # DT_NULL
    jz 6f
    cmp $36, %rax                   # DT_RELR
    jne 5f
    mov 8(%r9), %rsi
5:
    cmp $35, %rax                   # DT_RELRSZ
    jne 55f
    lea 8(%r9), %r11
55:
    add $16, %r9
    jmp 4b
6:
    test %rsi, %rsi
    jz 10f
    test %r11, %r11
    jz 10f
    add %r8, %rsi                   # the first entry
    mov (%r11), %rcx
    add %rsi, %rcx                  # past the last
    cmp %r13, %r14
    je 61f
    mov %rsi, qv_late_fixups(%rip)  # first, end, bias, lo, hi
    mov %rcx, qv_late_fixups+8(%rip)
    mov %r8, qv_late_fixups+16(%rip)
    mov %r13, qv_late_fixups+24(%rip)
    mov %r14, qv_late_fixups+32(%rip)
61:
    xor %edi, %edi                  # the next address a bitmap starts at
7:
    cmp %rcx, %rsi
    jae 9f
    mov (%rsi), %rax
    add $8, %rsi
    test $1, %al
    jnz 8f
    lea (%r8,%rax), %rdi            # an even entry: one address, bitmaps follow it
    cmp %r13, %rdi
    jb 71f
    cmp %r14, %rdi
    jb 72f
71:
    add %r8, (%rdi)
72:
    add $8, %rdi
    jmp 7b
8:
    shr %rax                        # an odd entry: bit i (from 0) fixes %rdi + 8 i
    jz 82f
    cmp %r13, %rdi                  # all 63 words among the tables: later
    jb 81f
    lea 504(%rdi), %r9
    cmp %r14, %r9
    jbe 82f
81:
    bsf %rax, %rdx
    lea (%rdi,%rdx,8), %r9
    cmp %r13, %r9
    jb 83f
    cmp %r14, %r9
    jb 84f
83:
    add %r8, (%r9)
84:
    lea -1(%rax), %r10
    and %r10, %rax
    jnz 81b
82:
    add $504, %rdi                  # 63 words further
    jmp 7b
9:
    movq $0, (%r11)                 # all applied: the C library's pass has none
10:
    mov %r12, %rdx
    jmp _start
    .size qv_start, .-qv_start
)");
