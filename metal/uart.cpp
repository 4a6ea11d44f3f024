// The debug UART: select device 1 of EXI channel 0, send the command word "write to the
// UART", then the bytes in immediate transfers of up to four, deselect.
#include "metal/uart.h"

namespace {

enum : u32 {
    EXI0_STATUS = 0xCD006800,
    EXI0_CONTROL = 0xCD00680C,
    EXI0_DATA = 0xCD006810,
    EXI_SELECT_DEVICE1 = 0x100,
    EXI_CLOCK_8MHZ = 3 << 4,
    EXI_START = 1,
    EXI_WRITE = 1 << 2,
    UART_WRITE_COMMAND = 0xA0010000,
    // Bytes per selection; a longer text is sent in several.
    UART_CHUNK = 256,
};

void transfer(u32 word, u32 bytes) {
    hw_write32(EXI0_DATA, word);
    hw_write32(EXI0_CONTROL, ((bytes - 1) << 4) | EXI_WRITE | EXI_START);
    while (hw_read32(EXI0_CONTROL) & EXI_START) {
    }
}

} // namespace

extern "C" void uart_write(const char* text, u32 length) {
    while (length > 0) {
        u32 n = length < UART_CHUNK ? length : UART_CHUNK;
        hw_write32(EXI0_STATUS, EXI_SELECT_DEVICE1 | EXI_CLOCK_8MHZ);
        transfer(UART_WRITE_COMMAND, 4);
        for (u32 i = 0; i < n; i += 4) {
            u32 word = 0, count = n - i < 4 ? n - i : 4;
            for (u32 j = 0; j < count; j++)
                word |= (u32)(u8)text[i + j] << (24 - 8 * j);
            transfer(word, count);
        }
        hw_write32(EXI0_STATUS, 0);
        text += n;
        length -= n;
    }
}
