// libFuzzer target for the capture reader of vexo-serial replay: any bytes
// as a capture file, read through libpcap and the tool's checks of the
// library's records, then the exchanges replay would play. A file that is
// not a capture must be refused with a message, never crash; what is
// accepted must be what the checks promise.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <vexo_serial.h>

#include <string>
#include <vector>

#include "capture_file.h"
#include "replay_plan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // fmemopen of a zero-length buffer fails on some C libraries: an empty
    // file is a one-byte buffer read as nothing.
    static const uint8_t none = 0;
    FILE *f = fmemopen(const_cast<uint8_t *>(size > 0 ? data : &none), size > 0 ? size : 1, "rb");
    if (f == nullptr) {
        return 0;
    }
    if (size == 0) {
        (void)fgetc(f);
    }
    std::vector<vcli::CaptureRecord> records;
    std::string error;
    if (!vcli::read_capture_stream(f, "fuzz", &records, &error)) {
        if (error.empty() || error.compare(0, 6, "fuzz: ") != 0) {
            fprintf(stderr, "refused without a message: '%s'\n", error.c_str());
            abort();
        }
        return 0;
    }
    for (const vcli::CaptureRecord &r : records) {
        if (r.kind < VEXO_CAPTURE_COMMAND || r.kind > VEXO_CAPTURE_DROPPED || r.nsec < 0 ||
            r.nsec >= 1000000000) {
            fprintf(stderr, "accepted a record of kind %d, %d ns\n", r.kind, r.nsec);
            abort();
        }
    }
    int port = vcli::first_command_port(records);
    std::vector<vcli::Exchange> plan = vcli::exchanges_of(records, port);
    vcli::StationAnswers answers(plan);
    for (const vcli::Exchange &e : plan) {
        bool known = false;
        if (answers.next(e.command, &known) == nullptr || !known) {
            fprintf(stderr, "a recorded command has no answer\n");
            abort();
        }
    }
    return 0;
}
