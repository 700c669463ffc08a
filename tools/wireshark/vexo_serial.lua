-- Wireshark dissector of libvexo_serial's bus captures: pcap files of link
-- type DLT_USER0 written by vexo_port_capture_start, SerialCapture and
-- `vexo-serial monitor --pcap` (the format: docs/capture.md).
--
-- Each record shows its port, kind, flags, table row, and the event's
-- bytes (a frame with its head and tail, the bytes discarded or sent, the
-- bus flag, a hang-up's reason, the records dropped). A reply is linked to
-- the command before it on the same port, both ways, with the time
-- between them (as Wireshark's own request/response tracking does); a
-- reply that no command awaited is marked.
--
-- Use: wireshark -X lua_script:vexo_serial.lua capture.pcap, or copy it
-- to ~/.local/lib/wireshark/plugins/; the installed copy is in
-- share/vexo_serial/wireshark/.

local vexo = Proto("vexo", "libvexo_serial bus capture")

local KIND = {
    [1] = "command",
    [2] = "reply",
    [3] = "frame",
    [4] = "discarded",
    [5] = "sent",
    [6] = "bus",
    [7] = "hangup",
    [8] = "dropped",
}
local COMMAND, REPLY, FRAME, DISCARDED, SENT, BUS, HANGUP, DROPPED = 1, 2, 3, 4, 5, 6, 7, 8
local WAITING, FAILED = 0x01, 0x02
local NO_ROW = 0xFFFF
-- A command sent and its echo heard within this many seconds are one.
local ECHO_WINDOW = 0.2

local f = vexo.fields
f.version = ProtoField.uint8("vexo.version", "Version")
f.header_length = ProtoField.uint8("vexo.header_length", "Header length")
f.port = ProtoField.uint16("vexo.port", "Port")
f.kind = ProtoField.string("vexo.kind", "Kind")
f.kind_code = ProtoField.uint8("vexo.kind_code", "Kind code", base.DEC, KIND)
f.flags = ProtoField.uint8("vexo.flags", "Flags", base.HEX)
f.waiting = ProtoField.bool("vexo.flags.waiting", "Waiting at start", 8, nil, WAITING)
f.failed = ProtoField.bool("vexo.flags.failed", "Transmission stopped short", 8, nil, FAILED)
f.row = ProtoField.uint16("vexo.row", "Table row")
f.length = ProtoField.uint32("vexo.length", "Length")
f.head = ProtoField.uint8("vexo.head", "Head", base.HEX)
f.tail = ProtoField.uint8("vexo.tail", "Tail", base.HEX)
f.bytes = ProtoField.bytes("vexo.bytes", "Bytes")
f.bus = ProtoField.uint8("vexo.bus", "Bus flag", base.DEC, { [0] = "free", [1] = "busy" })
f.reason = ProtoField.string("vexo.reason", "Reason")
f.dropped = ProtoField.uint32("vexo.dropped", "Records dropped")
f.response_in = ProtoField.framenum("vexo.response_in", "Response in", base.NONE, frametype.RESPONSE)
f.request_in = ProtoField.framenum("vexo.request_in", "Request in", base.NONE, frametype.REQUEST)
f.response_time = ProtoField.relative_time("vexo.response_time", "Response time")
f.echo_of = ProtoField.framenum("vexo.echo_of", "Echo of", base.NONE, frametype.REQUEST)
f.unsolicited = ProtoField.bool("vexo.unsolicited", "Reply nobody asked for")

local e_unsolicited = ProtoExpert.new("vexo.unsolicited.expert", "Reply nobody asked for",
    expert.group.SEQUENCE, expert.severity.WARN)
local e_dropped = ProtoExpert.new("vexo.dropped.expert", "Records dropped: the capture fell behind",
    expert.group.SEQUENCE, expert.severity.WARN)
local e_hangup = ProtoExpert.new("vexo.hangup.expert", "The device went away",
    expert.group.SEQUENCE, expert.severity.WARN)
local e_malformed = ProtoExpert.new("vexo.malformed", "Not a record of the library's format",
    expert.group.MALFORMED, expert.severity.ERROR)
vexo.experts = { e_unsolicited, e_dropped, e_hangup, e_malformed }

-- The links found on the first pass, by frame number.
local requests = {}    -- a command: the reply's frame
local responses = {}   -- a reply: its command's frame and the time between
local echoes = {}      -- an echo: the command sent
local unsolicited = {} -- a reply nobody asked for
-- Per port, the last command and whether it has its reply.
local pending = {}

function vexo.init()
    requests, responses, echoes, unsolicited, pending = {}, {}, {}, {}, {}
end

-- A command by the library's default table: 14 bytes, 55..EF or AA..DF.
local function is_command_frame(tvb, offset, len)
    if len ~= 14 then
        return false
    end
    local head, tail = tvb(offset, 1):uint(), tvb(offset + 13, 1):uint()
    return (tail == 0xEF and head == 0x55) or (tail == 0xDF and head == 0xAA)
end

local function hex(tvb, offset, len)
    if len <= 0 then
        return ""
    end
    return tostring(tvb(offset, len):bytes())
end

-- The first pass: links commands and replies of each port.
local function track(pinfo, port, kind, flags, tvb, offset, len)
    local number, now = pinfo.number, pinfo.abs_ts
    local is_command = (kind == COMMAND or (kind == SENT and bit.band(flags, FAILED) == 0 and
        is_command_frame(tvb, offset, len))) and bit.band(flags, WAITING) == 0
    if is_command then
        local bytes = hex(tvb, offset, len)
        local p = pending[port]
        if p and not p.answered and p.bytes == bytes and now - p.time <= ECHO_WINDOW and
            p.number ~= number then
            echoes[number] = p.number
        else
            pending[port] = { number = number, time = now, bytes = bytes, answered = false }
        end
    elseif kind == REPLY and bit.band(flags, WAITING) == 0 then
        local p = pending[port]
        if p and not p.answered then
            p.answered = true
            requests[p.number] = number
            responses[number] = { request = p.number, time = now - p.time }
        else
            unsolicited[number] = true
        end
    end
end

local function nstime_of(seconds)
    local secs = math.floor(seconds)
    local nsecs = math.floor((seconds - secs) * 1e9 + 0.5)
    if nsecs >= 1000000000 then
        secs, nsecs = secs + 1, nsecs - 1000000000
    end
    return NSTime.new(secs, nsecs)
end

function vexo.dissector(tvb, pinfo, tree)
    pinfo.cols.protocol = "VEXO"
    local total = tvb:captured_len()
    local root = tree:add(vexo, tvb(), "libvexo_serial record")
    if total < 8 or tvb(0, 1):uint() ~= 1 or tvb(1, 1):uint() < 8 or tvb(1, 1):uint() > total then
        root:add_proto_expert_info(e_malformed)
        pinfo.cols.info = "malformed record"
        return total
    end
    local header = tvb(1, 1):uint()
    local port = tvb(2, 2):uint()
    local kind = tvb(4, 1):uint()
    local flags = tvb(5, 1):uint()
    local row = tvb(6, 2):uint()
    local offset, len = header, total - header
    local name = KIND[kind] or ("kind " .. kind)

    root:add(f.version, tvb(0, 1))
    root:add(f.header_length, tvb(1, 1))
    root:add(f.port, tvb(2, 2))
    root:add(f.kind, tvb(4, 1), name)
    root:add(f.kind_code, tvb(4, 1))
    local ft = root:add(f.flags, tvb(5, 1))
    ft:add(f.waiting, tvb(5, 1))
    ft:add(f.failed, tvb(5, 1))
    if row ~= NO_ROW then
        root:add(f.row, tvb(6, 2))
    end
    root:add(f.length, len)

    if not pinfo.visited then
        track(pinfo, port, kind, flags, tvb, offset, len)
    end

    local info = string.format("port %d %s", port, name)
    if kind == COMMAND or kind == REPLY or kind == FRAME or kind == SENT or kind == DISCARDED then
        if len > 0 then
            if kind ~= DISCARDED and kind ~= SENT then
                root:add(f.head, tvb(offset, 1))
                root:add(f.tail, tvb(offset + len - 1, 1))
                info = info .. string.format(" %02X..%02X", tvb(offset, 1):uint(),
                    tvb(offset + len - 1, 1):uint())
            end
            root:add(f.bytes, tvb(offset, len))
        end
        info = info .. " " .. hex(tvb, offset, len)
        if bit.band(flags, FAILED) ~= 0 then
            info = info .. " [stopped short]"
        end
        if bit.band(flags, WAITING) ~= 0 then
            info = info .. " [waiting at start]"
        end
    elseif kind == BUS and len >= 1 then
        root:add(f.bus, tvb(offset, 1))
        info = info .. (tvb(offset, 1):uint() == 0 and " free" or " busy")
    elseif kind == HANGUP then
        if len > 0 then
            root:add(f.reason, tvb(offset, len))
            info = info .. ": " .. tvb(offset, len):string()
        end
        root:add_proto_expert_info(e_hangup)
    elseif kind == DROPPED and len >= 4 then
        root:add(f.dropped, tvb(offset, 4))
        root:add_proto_expert_info(e_dropped)
        info = info .. string.format(" %d records", tvb(offset, 4):uint())
    end

    local number = pinfo.number
    if requests[number] then
        root:add(f.response_in, requests[number])
        info = info .. string.format(" [reply in %d]", requests[number])
    end
    if echoes[number] then
        root:add(f.echo_of, echoes[number])
        info = info .. string.format(" [echo of %d]", echoes[number])
    end
    local r = responses[number]
    if r then
        root:add(f.request_in, r.request)
        root:add(f.response_time, nstime_of(r.time))
        info = info .. string.format(" [%.6f s after %d]", r.time, r.request)
    end
    if unsolicited[number] then
        root:add(f.unsolicited, true)
        root:add_proto_expert_info(e_unsolicited)
        info = info .. " [nobody asked]"
    end
    pinfo.cols.info = info
    return total
end

DissectorTable.get("wtap_encap"):add(wtap_encaps.USER0, vexo)
