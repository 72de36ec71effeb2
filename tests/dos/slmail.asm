; SLMAIL.COM stand-in for the DOS end-to-end test of the generated batch files.
;
; It does none of the mail program's work: each run appends its command tail
; (the bytes after the program name, as DOS hands them over in the PSP) and a
; CR LF to C:\SLMAIL.LOG, so that the test can read back which SLMAIL command
; lines a batch file ran, in order. It touches no other file.
;
; Build: nasm -f bin -o SLMAIL.COM slmail.asm
; Exit code 0, or 1 when the log cannot be opened or created.

        org     100h

        mov     dx, logname
        mov     ax, 3D01h               ; open the log, write only
        int     21h
        jnc     opened
        mov     ah, 3Ch                 ; not there yet: create it
        xor     cx, cx                  ; normal attributes
        mov     dx, logname
        int     21h
        jc      failed
opened: mov     bx, ax                  ; handle stays in BX from here on
        mov     ax, 4202h               ; append: seek to the end
        xor     cx, cx
        xor     dx, dx
        int     21h
        jc      failed
        mov     cl, [80h]               ; tail length; the tail starts at 81h
        xor     ch, ch
        mov     dx, 81h
        mov     ah, 40h
        int     21h
        jc      failed
        mov     dx, crlf
        mov     cx, 2
        mov     ah, 40h
        int     21h
        jc      failed
        mov     ah, 3Eh                 ; close: DOS writes the file out
        int     21h
        mov     ax, 4C00h
        int     21h
failed: mov     ax, 4C01h
        int     21h

logname db      'C:\SLMAIL.LOG', 0
crlf    db      13, 10
