// The line's character format: data bits, parity and stop bits, set into
// a termios and read back from one.
#include <stdio.h>
#include <termios.h>

#include "serial_core/serial_internal.h"

namespace {

const tcflag_t FORMAT_CFLAGS = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;
// What keeps a byte received with a parity or framing error from the
// reader: checked (INPCK) and dropped (IGNPAR). The UART drivers drop it
// already (their ignore mask) and count it.
const tcflag_t ERROR_IFLAGS = INPCK | IGNPAR;

tcflag_t size_flag(int32_t data_bits) {
    switch (data_bits) {
        case 5:
            return CS5;
        case 6:
            return CS6;
        case 7:
            return CS7;
        default:
            return CS8;
    }
}

tcflag_t parity_flags(int32_t parity) {
    switch (parity) {
        case VEXO_PARITY_EVEN:
            return PARENB;
        case VEXO_PARITY_ODD:
            return PARENB | PARODD;
        // Stick parity: CMSPAR with PARODD sends a 1, without a 0.
        case VEXO_PARITY_MARK:
            return PARENB | CMSPAR | PARODD;
        case VEXO_PARITY_SPACE:
            return PARENB | CMSPAR;
        default:
            return 0;
    }
}

char parity_letter(int32_t parity) {
    switch (parity) {
        case VEXO_PARITY_EVEN:
            return 'E';
        case VEXO_PARITY_ODD:
            return 'O';
        case VEXO_PARITY_MARK:
            return 'M';
        case VEXO_PARITY_SPACE:
            return 'S';
        default:
            return 'N';
    }
}

}  // namespace

line_format line_format_resolved(const line_format *f) {
    line_format r = *f;
    if (r.data_bits == 0) {
        r.data_bits = 8;
    }
    if (r.stop_bits == 0) {
        r.stop_bits = 1;
    }
    return r;
}

bool line_format_same(const line_format *a, const line_format *b) {
    line_format ra = line_format_resolved(a);
    line_format rb = line_format_resolved(b);
    return ra.data_bits == rb.data_bits && ra.parity == rb.parity && ra.stop_bits == rb.stop_bits;
}

bool line_format_is_8n1(const line_format *f) {
    const line_format eight_n_one = {8, VEXO_PARITY_NONE, 1};
    return line_format_same(f, &eight_n_one);
}

void line_format_apply(struct termios *tio, const line_format *f) {
    line_format r = line_format_resolved(f);
    tio->c_cflag &= ~FORMAT_CFLAGS;
    tio->c_cflag |= size_flag(r.data_bits) | parity_flags(r.parity);
    if (r.stop_bits == 2) {
        tio->c_cflag |= CSTOPB;
    }
    tio->c_iflag &= ~ERROR_IFLAGS;
    if (r.parity != VEXO_PARITY_NONE) {
        tio->c_iflag |= ERROR_IFLAGS;
    }
}

line_format line_format_of(const struct termios *tio) {
    line_format f = {8, VEXO_PARITY_NONE, (tio->c_cflag & CSTOPB) != 0 ? 2 : 1};
    switch (tio->c_cflag & CSIZE) {
        case CS5:
            f.data_bits = 5;
            break;
        case CS6:
            f.data_bits = 6;
            break;
        case CS7:
            f.data_bits = 7;
            break;
        default:
            break;
    }
    // PARODD and CMSPAR mean nothing without PARENB.
    if ((tio->c_cflag & PARENB) != 0) {
        bool odd = (tio->c_cflag & PARODD) != 0;
        if ((tio->c_cflag & CMSPAR) != 0) {
            f.parity = odd ? VEXO_PARITY_MARK : VEXO_PARITY_SPACE;
        } else {
            f.parity = odd ? VEXO_PARITY_ODD : VEXO_PARITY_EVEN;
        }
    }
    return f;
}

void line_format_name(const line_format *f, char out[LINE_FORMAT_NAME_SIZE]) {
    line_format r = line_format_resolved(f);
    (void)snprintf(out, LINE_FORMAT_NAME_SIZE, "%d%c%d", static_cast<int>(r.data_bits),
                   parity_letter(r.parity), static_cast<int>(r.stop_bits));
}
