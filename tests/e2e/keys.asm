; KEYS.COM WORD...: types keys ahead, as a user does before a program asks:
; each WORD is four hex digits, the scan code then the character code
; (1559 is Y, 011B Escape, 4800 Up, 48E0 the grey Up), stored in the BIOS
; keyboard buffer with int 16h function 05h. Exits with 0, or 1 when the
; buffer is full. Assembled with nasm -f bin.
        org 100h

start:  mov si, 81h
.next:  xor bx, bx
        xor cx, cx                      ; digits of this word
.digit: lodsb
        cmp al, 0Dh
        je .end
        cmp al, ' '
        je .word
        or al, 20h                      ; a-f and A-F alike
        sub al, '0'
        cmp al, 9
        jbe .add
        sub al, 'a' - '0' - 10
.add:   shl bx, 4
        or bl, al
        inc cx
        jmp .digit
.word:  jcxz .digit                     ; blanks between words
        call store
        jmp .next
.end:   jcxz .done
        call store
.done:  mov ax, 4C00h
        int 21h

store:  mov cx, bx
        mov ah, 05h
        int 16h
        test al, al
        jnz .full
        xor bx, bx
        xor cx, cx
        ret
.full:  mov ax, 4C01h
        int 21h
