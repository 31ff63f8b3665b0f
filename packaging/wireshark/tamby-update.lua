-- Wireshark dissector for the frames a Sorvel Tamby and tamby-update
-- exchange on the instrument's bulk pipes: length, protocol slot, protocol
-- version, message id (by name for the Ctrl, IT and UI protocols), payload,
-- and whether the CRC holds. It reads usbmon captures such as those that
-- `tamby-update --record FILE` writes.
--
-- Installed in Wireshark's global Lua plugin folder; for a single run:
--   tshark -X lua_script:tamby-update.lua -r capture.pcap

local tamby = Proto("tamby", "Sorvel Tamby frame")

-- Frame: 4 bytes length (of the whole frame), 4 bytes protocol slot, 4 bytes
-- protocol version, 4 bytes message id, the payload, 2 bytes CRC-16 (CCITT
-- polynomial, register from 0xFFFF) over everything before it; all
-- big-endian.
local HEADER = 16
local TRAILER = 2
local MIN_FRAME = HEADER + TRAILER

local protocols = { [2] = "IT", [6] = "UI", [7] = "Ctrl" }
local messages = {
    [7] = {
        [0] = "QryVersion", "RpyVersion", "QryProtocol", "RpyProtocol", "ReqReboot",
        "ReqBoot", "QryVersionSpec", "RpyVersionSpec", "ReqSetSerial", "AckSetSerial",
    },
    [2] = {
        [0] = "QryInfo", "RpyInfo", "ReqXfrBegin", "AckXfrBegin", "ReqXfrData", "AckXfrData",
        "ReqXfrEnd", "AckXfrEnd", "ReqErase", "AckErase", "ReqReset", "AckReset",
        "ReqChecksum", "RpyChecksum", "ReqMemDump", "AckMemDump", "ReqMemWrite", "AckMemWrite",
    },
    [6] = {
        [0] = "ReqBegin", "AckBegin", "ReqEnd", "AckEnd", "QryInfo", "RpyInfo", "ReqText",
        "ReqProgress",
    },
}
local crc_states = { [0] = "Bad", [1] = "Good" }

local f = tamby.fields
f.length = ProtoField.uint32("tamby.length", "Length", base.DEC)
f.slot = ProtoField.uint32("tamby.slot", "Protocol slot", base.DEC, protocols)
f.version = ProtoField.uint32("tamby.version", "Protocol version", base.DEC)
f.id = ProtoField.uint32("tamby.msgid", "Message id", base.DEC)
f.message = ProtoField.string("tamby.message", "Message")
f.payload = ProtoField.bytes("tamby.payload", "Payload")
f.crc = ProtoField.uint16("tamby.crc", "CRC-16", base.HEX)
f.crc_status = ProtoField.uint8("tamby.crc.status", "CRC status", base.DEC, crc_states)

local bad_crc = ProtoExpert.new("tamby.crc.bad", "CRC does not hold", expert.group.CHECKSUM,
    expert.severity.ERROR)
local cut = ProtoExpert.new("tamby.cut", "Frame longer than the transfer", expert.group.MALFORMED,
    expert.severity.ERROR)
local bad_length = ProtoExpert.new("tamby.length.bad", "Length shorter than a frame header",
    expert.group.MALFORMED, expert.severity.ERROR)
tamby.experts = { bad_crc, cut, bad_length }

local band, bxor, lshift, rshift = bit32.band, bit32.bxor, bit32.lshift, bit32.rshift

local crc_table = {}
for b = 0, 255 do
    local crc = lshift(b, 8)
    for _ = 1, 8 do
        if band(crc, 0x8000) ~= 0 then
            crc = bxor(lshift(crc, 1), 0x1021)
        else
            crc = lshift(crc, 1)
        end
    end
    crc_table[b] = band(crc, 0xFFFF)
end

local function crc16(bytes)
    local crc = 0xFFFF
    local byte = string.byte
    for i = 1, #bytes do
        crc = bxor(band(lshift(crc, 8), 0xFFFF), crc_table[bxor(rshift(crc, 8), byte(bytes, i))])
    end
    return crc
end

local function message_name(slot, id)
    local names = messages[slot]
    local name = names and names[id]
    if name then return (protocols[slot] .. " " .. name) end
    if protocols[slot] then return string.format("%s message %u", protocols[slot], id) end
    return string.format("slot %u message %u", slot, id)
end

-- One frame at `offset`; returns the bytes it took, its summary, and whether
-- another frame may follow in the same transfer.
local function frame(tvb, offset, tree)
    local available = tvb:len() - offset
    local length = tvb(offset, 4):uint()
    local shown = math.min(math.max(length, MIN_FRAME), available)
    local item = tree:add(tamby, tvb(offset, shown))
    item:add(f.length, tvb(offset, 4))
    if length < MIN_FRAME then
        item:add_proto_expert_info(bad_length)
        return available, "malformed frame", false
    end
    local slot = tvb(offset + 4, 4):uint()
    local id = tvb(offset + 12, 4):uint()
    local name = message_name(slot, id)
    item:add(f.slot, tvb(offset + 4, 4))
    item:add(f.version, tvb(offset + 8, 4))
    item:add(f.id, tvb(offset + 12, 4))
    item:add(f.message, tvb(offset + 12, 4), name)
    item:append_text(": " .. name)
    if length > available then
        if available > HEADER then item:add(f.payload, tvb(offset + HEADER, available - HEADER)) end
        item:add_proto_expert_info(cut)
        return available, name .. " (cut)", false
    end
    if length > MIN_FRAME then
        item:add(f.payload, tvb(offset + HEADER, length - MIN_FRAME))
    end
    local stored = tvb(offset + length - TRAILER, TRAILER):uint()
    local computed = crc16(tvb:raw(offset, length - TRAILER))
    item:add(f.crc, tvb(offset + length - TRAILER, TRAILER))
    if stored == computed then
        item:add(f.crc_status, 1):set_generated()
        return length, name, true
    end
    item:add(f.crc_status, 0):set_generated()
    item:add_proto_expert_info(bad_crc,
        string.format("CRC does not hold: 0x%04x in the frame, 0x%04x computed", stored, computed))
    return length, name .. " [bad CRC]", true
end

function tamby.dissector(tvb, pinfo, tree)
    if tvb:len() < MIN_FRAME then return 0 end
    pinfo.cols.protocol = "TAMBY"
    local offset = 0
    local summary = {}
    while tvb:len() - offset >= MIN_FRAME do
        local taken, text, more = frame(tvb, offset, tree)
        summary[#summary + 1] = text
        offset = offset + taken
        if not more then break end
    end
    pinfo.cols.info = table.concat(summary, ", ")
    return offset
end

-- A transfer that is one whole frame of a known protocol slot, wherever the
-- interface class is not known (a capture without the descriptors).
local function heuristic(tvb, pinfo, tree)
    if tvb:len() < MIN_FRAME then return false end
    if tvb(0, 4):uint() ~= tvb:len() then return false end
    if not protocols[tvb(4, 4):uint()] then return false end
    tamby.dissector(tvb, pinfo, tree)
    return true
end

-- The instrument's frames travel on its vendor-specific interface.
DissectorTable.get("usb.bulk"):add(0xff, tamby)
tamby:register_heuristic("usb.bulk", heuristic)
