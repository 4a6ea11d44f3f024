# Entry of a bare-metal program booted by Dolphin (or the console's own loader): the
# processor runs with address translation on and external interrupts off. HID4 is read
# and written back unchanged, which marks the program as one for the Wii's processor and
# changes nothing on it. Then the floating-point bit of the MSR, the small-data bases, a
# stack, a zeroed .bss, and metal_main.
    .section .text.start, "ax"
    .globl _start
_start:
    mfspr   3, 1011
    mtspr   1011, 3
    isync
    mfmsr   3
    ori     3, 3, 0x2000        # MSR[FP]
    mtmsr   3
    isync
    lis     13, _SDA_BASE_@ha
    addi    13, 13, _SDA_BASE_@l
    lis     2, _SDA2_BASE_@ha
    addi    2, 2, _SDA2_BASE_@l
    lis     1, metal_stack_top@ha
    addi    1, 1, metal_stack_top@l
    li      0, 0
    stwu    0, -16(1)
    # Zero .sbss and .bss word by word (both are word aligned and word sized).
    lis     3, __sbss_start@ha
    addi    3, 3, __sbss_start@l
    lis     4, __sbss_end@ha
    addi    4, 4, __sbss_end@l
    bl      1f
    lis     3, __bss_start@ha
    addi    3, 3, __bss_start@l
    lis     4, __bss_end@ha
    addi    4, 4, __bss_end@l
    bl      1f
    bl      metal_main
2:  b       2b
1:  cmplw   3, 4
    bgelr
    stw     0, 0(3)
    addi    3, 3, 4
    b       1b

# Common entry of the exception vectors (metal_install_vectors), reached in real mode
# with r3 = the vector. Back in translated mode on a stack of its own, metal_exception
# reports the exception and ends the program.
    .globl metal_exception_entry
metal_exception_entry:
    mfspr   4, 26               # SRR0: where it happened
    mfspr   5, 27               # SRR1
    mfspr   6, 19               # DAR: the data address of a storage exception
    lis     12, 1f@ha
    addi    12, 12, 1f@l
    mtspr   26, 12
    mfmsr   12
    ori     12, 12, 0x2030      # MSR[FP], MSR[IR], MSR[DR]
    mtspr   27, 12
    rfi
1:  lis     1, metal_exception_stack_top@ha
    lwz     1, metal_exception_stack_top@l(1)
    li      0, 0
    stwu    0, -16(1)
    b       metal_exception

    .section .note.GNU-stack, "", @progbits
