// The default command table: 14-byte frames of both families.
#include "bus/bus_internal.h"

// Writable: serial_set_cmd_table keeps a pointer to it and sorts it in
// place (all rows have the same length, so the order stays).
cmd_entry default_cmd_table[DEFAULT_CMD_TABLE_ROWS] = {
    {0xAA, 0xDF, DEFAULT_FRAME_LENGTH, vexo_cmd_callback},
    {0xAB, 0xDF, DEFAULT_FRAME_LENGTH, vexo_cmd_callback},
    {0x55, 0xEF, DEFAULT_FRAME_LENGTH, vexo_cmd_callback},
    {0xAA, 0xEF, DEFAULT_FRAME_LENGTH, vexo_cmd_callback},
};

extern "C" VEXO_API cmd_entry *get_default_cmd_table(int32_t *count) {
    if (count != nullptr) {
        *count = DEFAULT_CMD_TABLE_ROWS;
    }
    return default_cmd_table;
}
