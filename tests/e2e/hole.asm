; HOLE.COM N WORDS...: takes every free paragraph of memory but a hole of N
; paragraphs right above itself, then runs C:\QTINIT.EXE with WORDS, so
; that DOS loads it into that hole. HOLE.COM -N WORDS... leaves the memory
; above the hole free as well (behind one taken paragraph), so that DOS
; loads QTINIT there, above a free hole of N. Exits with QTINIT's exit
; code, or 254 when the hole cannot be made. Assembled with nasm -f bin.
        org 100h

start:  mov sp, stack_top
        mov bx, (image_end - start + 100h + 15) / 16
        mov ah, 4Ah                     ; keep only this program's own block
        int 21h
        jc failed

        mov si, 81h                     ; the command tail: N, then the words
        xor bx, bx
.blank: lodsb
        cmp al, ' '
        je .blank
        cmp al, '-'
        jne .digit
        mov byte [above], 1
        lodsb
.digit: cmp al, '0'
        jb .words
        cmp al, '9'
        ja .words
        sub al, '0'
        xor ah, ah
        imul bx, bx, 10
        add bx, ax
        lodsb
        jmp .digit
.words: dec si                          ; the rest, from the blank after N
        mov di, tail + 1
        xor cx, cx
.copy:  lodsb
        cmp al, 0Dh
        je .copied
        stosb
        inc cx
        jmp .copy
.copied:
        mov byte [di], 0Dh
        mov [tail], cl

        mov ah, 48h                     ; the hole, kept free below ...
        int 21h
        jc failed
        mov [hole], ax
        mov ah, 48h                     ; ... one paragraph that parts it ...
        mov bx, 1
        int 21h
        jc failed
        mov ah, 48h                     ; ... from the rest of memory, taken
        mov bx, 0FFFFh
        int 21h
        mov ah, 48h
        int 21h
        jc failed
        mov [taken], ax
        mov es, [hole]
        mov ah, 49h
        int 21h
        jc failed
        cmp byte [above], 0
        je .exec
        mov es, [taken]                  ; -N: the rest free again
        mov ah, 49h
        int 21h
        jc failed
.exec:  push cs
        pop es

        mov [block.tail + 2], cs
        mov [block.fcb1 + 2], cs
        mov [block.fcb2 + 2], cs
        mov dx, program
        mov bx, block
        mov ax, 4B00h
        int 21h
        mov bx, cs                      ; an exec may leave only CS intact
        mov ds, bx
        mov es, bx
        mov ss, bx
        mov sp, stack_top
        jc failed
        mov ah, 4Dh                     ; QTINIT's exit code
        int 21h
        mov ah, 4Ch
        int 21h

failed: mov ax, 4CFEh
        int 21h

program db 'C:\QTINIT.EXE', 0
block:  dw 0                            ; the environment: a copy of ours
.tail:  dw tail, 0
.fcb1:  dw 5Ch, 0
.fcb2:  dw 6Ch, 0
hole    dw 0
taken   dw 0
above   db 0
tail    times 130 db 0
        times 256 db 0
stack_top:
image_end:
