/* mps2-an386 (Cortex-M4F): code in the SSRAM at 0, data in the SSRAM at
   0x20000000. Initialised data is stored after the code and copied at reset,
   as it would be from flash. */
MEMORY
{
  FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 4M
  RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 256K
}

ENTRY(reset_handler)

SECTIONS
{
  .isr_vector : { KEEP(*(.isr_vector)) } > FLASH
  .text : { *(.text*) *(.rodata*) . = ALIGN(4); } > FLASH
  .ARM.exidx : { *(.ARM.exidx*) } > FLASH
  .init_array : {
    . = ALIGN(4);
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;
  } > FLASH

  /* The stack first, at the bottom of RAM, where it grows away from the
     records: startup.cpp's MPU guard below it turns an overflow into a
     fault. It takes all the RAM that .data and .bss leave (less 64 bytes
     for their alignment), or vesk_stack_cap bytes where the link defines
     that; the build compares it with the bound of the deepest call. */
  __stack_free = SIZEOF(.data) + SIZEOF(.bss) + 64 <= LENGTH(RAM)
                 ? LENGTH(RAM) - SIZEOF(.data) - SIZEOF(.bss) - 64 : 0;
  .stack (NOLOAD) : {
    __stack_bottom = .;
    . = . + (DEFINED(vesk_stack_cap) ? MIN(vesk_stack_cap, __stack_free) : __stack_free) / 8 * 8;
    __stack_top = .;
  } > RAM
  ASSERT(__stack_bottom == ORIGIN(RAM) && ORIGIN(RAM) % 0x10000000 == 0,
         "the stack must begin RAM, on a 256 MB boundary: the MPU guard lies below it")
  ASSERT(SIZEOF(.data) + SIZEOF(.bss) + 64 <= LENGTH(RAM), ".data and .bss do not fit in RAM")

  .data : {
    . = ALIGN(8);
    __data_start = .;
    *(.data*)
    . = ALIGN(8);
    __data_end = .;
  } > RAM AT > FLASH
  __data_load = LOADADDR(.data);

  .bss (NOLOAD) : {
    . = ALIGN(8);
    __bss_start = .;
    *(.bss*)
    *(COMMON)
    . = ALIGN(8);
    __bss_end = .;
  } > RAM
}
