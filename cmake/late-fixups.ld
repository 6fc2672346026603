/* Added to lld's own layout in the static, position-independent build with
   the populating entry (src/CMakeLists.txt). OpenSSL's read-only tables of
   addresses (some 360 KB) go to whole pages of their own at the end of
   .data.rel.ro, between qv_late_start and qv_late_end; the entry leaves
   their fix-ups to fix_up_openssl_tables() (src/base/latefixups.h).

   The objects listed first keep their tables with the rest of the program:
   they are those whose code a plain session runs (its buffered connection
   chains and the library's start without its configuration file), fixed up
   at start. A table a plain session reads that is not among them holds an
   address that is not fixed up, and the session crashes at once: the
   end-to-end tests run on this build (scripts/test.sh) find it. */
SECTIONS {
    .data.rel.ro : {
        *(EXCLUDE_FILE(*libcrypto.a:* *libssl.a:*) .data.rel.ro .data.rel.ro.*)
        *libcrypto.a:libcrypto-lib-bf_buff.o(.data.rel.ro .data.rel.ro.*)
        *libcrypto.a:libcrypto-lib-bio_lib.o(.data.rel.ro .data.rel.ro.*)
        *libcrypto.a:libcrypto-lib-bio_meth.o(.data.rel.ro .data.rel.ro.*)
        *libcrypto.a:libcrypto-lib-bio_print.o(.data.rel.ro .data.rel.ro.*)
        *libcrypto.a:libcrypto-lib-bss_sock.o(.data.rel.ro .data.rel.ro.*)
        *libcrypto.a:libcrypto-lib-conf_mod.o(.data.rel.ro .data.rel.ro.*)
        *libcrypto.a:libcrypto-lib-conf_sap.o(.data.rel.ro .data.rel.ro.*)
        *libcrypto.a:libcrypto-lib-context.o(.data.rel.ro .data.rel.ro.*)
        *libcrypto.a:libcrypto-lib-cpuid.o(.data.rel.ro .data.rel.ro.*)
        *libcrypto.a:libcrypto-lib-cryptlib.o(.data.rel.ro .data.rel.ro.*)
        *libcrypto.a:libcrypto-lib-ctype.o(.data.rel.ro .data.rel.ro.*)
        *libcrypto.a:libcrypto-lib-cversion.o(.data.rel.ro .data.rel.ro.*)
        *libcrypto.a:libcrypto-lib-err.o(.data.rel.ro .data.rel.ro.*)
        *libcrypto.a:libcrypto-lib-ex_data.o(.data.rel.ro .data.rel.ro.*)
        *libcrypto.a:libcrypto-lib-getenv.o(.data.rel.ro .data.rel.ro.*)
        *libcrypto.a:libcrypto-lib-init.o(.data.rel.ro .data.rel.ro.*)
        *libcrypto.a:libcrypto-lib-initthread.o(.data.rel.ro .data.rel.ro.*)
        *libcrypto.a:libcrypto-lib-lhash.o(.data.rel.ro .data.rel.ro.*)
        *libcrypto.a:libcrypto-lib-mem.o(.data.rel.ro .data.rel.ro.*)
        *libcrypto.a:libcrypto-lib-o_str.o(.data.rel.ro .data.rel.ro.*)
        *libcrypto.a:libcrypto-lib-property_parse.o(.data.rel.ro .data.rel.ro.*)
        *libcrypto.a:libcrypto-lib-property_string.o(.data.rel.ro .data.rel.ro.*)
        *libcrypto.a:libcrypto-lib-stack.o(.data.rel.ro .data.rel.ro.*)
        *libcrypto.a:libcrypto-lib-threads_pthread.o(.data.rel.ro .data.rel.ro.*)
        *libcrypto.a:libcrypto-lib-x509_def.o(.data.rel.ro .data.rel.ro.*)
        *libcrypto.a:libcrypto-lib-x86_64cpuid.o(.data.rel.ro .data.rel.ro.*)
        . = ALIGN(4096);
        qv_late_start = .;
        *libcrypto.a:*(.data.rel.ro .data.rel.ro.*)
        *libssl.a:*(.data.rel.ro .data.rel.ro.*)
        . = ALIGN(4096);
        qv_late_end = .;
    }
} INSERT AFTER .init_array;
