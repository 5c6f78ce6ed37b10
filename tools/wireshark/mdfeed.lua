-- Wireshark dissectors for the feed handler's two inputs:
--   mirp  the card's decoded incremental frames (pcap linktype USER0 = 147, as port 0 is recorded)
--   mdqp  the snapshot messages in the exchanges' snapshot TCP streams (ports 33022, 22000)
-- Load with: wireshark -X lua_script:tools/wireshark/mdfeed.lua (or copy into the personal
-- plugins folder). All records are little-endian and packed.
--
-- Outside input: every read is checked against the bytes actually captured; nothing in
-- here raises a Lua error on bad input. A cut record gets an expert error and ends the
-- dissection of its frame or message; so does an unknown id in a decoded frame (its size
-- is unknown), while an unknown snapshot field is flagged and skipped by its size.
-- Linktype USER0 is claimed for the decoded frames; Wireshark's DLT_USER table is bypassed.

local PLUGIN_VERSION = "1.0"
if set_plugin_info then
    set_plugin_info({ version = PLUGIN_VERSION, description = "mdfeed decoded MIRP frames and MDQP snapshots" })
end

local DBL_MAX = 1.7976931348623157e308

------------------------------------------------------------------------------------------
-- Decoded incremental frames
------------------------------------------------------------------------------------------

local mirp = Proto("mirp", "MIRP decoded frame")

local ENTRY_TYPES = { [0] = "Bid", [1] = "Ask" }
local EVENT_TYPES = { [1] = "Add", [2] = "Modify", [3] = "Delete" }
local EXCHANGES = { [0] = "SHFE", [1] = "INE" }

local MIRP_FIELD_NAMES = {
    [0x0003] = "Incremental market data",
    [0x1001] = "Price change",
    [0x1002] = "Deal summary",
    [0x1011] = "Highest price",
    [0x1012] = "Lowest price",
    [0x1019] = "Buy statistics",
    [0x101a] = "Sell statistics",
}

local mf = {
    topic = ProtoField.uint16("mirp.topic", "Topic", base.DEC),
    exchange = ProtoField.uint16("mirp.exchange", "Exchange", base.DEC, EXCHANGES),
    slot = ProtoField.uint32("mirp.slot", "Table slot", base.DEC),
    snap_millisec = ProtoField.uint16("mirp.snap_millisec", "Snap milliseconds", base.DEC),
    snap_time = ProtoField.uint32("mirp.snap_time", "Snap time", base.DEC),
    packet_no = ProtoField.int32("mirp.packet_no", "Packet number", base.DEC),
    field_id = ProtoField.uint16("mirp.field_id", "Field id", base.HEX, MIRP_FIELD_NAMES),
    instrument_no = ProtoField.uint32("mirp.instrument_no", "Instrument number", base.DEC),
    change_no = ProtoField.uint32("mirp.change_no", "Change number", base.DEC),
    reserved = ProtoField.bytes("mirp.reserved", "Reserved"),

    pc_side = ProtoField.uint8("mirp.pc.side", "Side", base.DEC, ENTRY_TYPES),
    pc_level = ProtoField.uint8("mirp.pc.level", "Level", base.DEC),
    pc_price_offset = ProtoField.int32("mirp.pc.price_offset", "Price offset", base.DEC),
    pc_volume = ProtoField.uint32("mirp.pc.volume", "Volume", base.DEC),
    pc_event = ProtoField.uint8("mirp.pc.event", "Event", base.DEC, EVENT_TYPES),

    ds_last_price_offset = ProtoField.int32("mirp.ds.last_price_offset", "Last price offset", base.DEC),
    ds_volume_change = ProtoField.int32("mirp.ds.volume_change", "Volume change", base.DEC),
    ds_turnover_offset = ProtoField.int64("mirp.ds.turnover_offset", "Turnover offset", base.DEC),
    ds_open_interest_change = ProtoField.int64("mirp.ds.open_interest_change", "Open interest change", base.DEC),

    high_price_offset = ProtoField.int32("mirp.high_price_offset", "Highest price offset", base.DEC),
    low_price_offset = ProtoField.int32("mirp.low_price_offset", "Lowest price offset", base.DEC),

    bid_volume_change = ProtoField.int32("mirp.bid.volume_change", "Bid volume change", base.DEC),
    bid_amount_offset = ProtoField.int64("mirp.bid.amount_offset", "Bid amount offset", base.DEC),
    ask_volume_change = ProtoField.int32("mirp.ask.volume_change", "Ask volume change", base.DEC),
    ask_amount_offset = ProtoField.int64("mirp.ask.amount_offset", "Ask amount offset", base.DEC),
}
mirp.fields = mf

local me = {
    short = ProtoExpert.new("mirp.short", "Frame shorter than its header", expert.group.MALFORMED,
        expert.severity.ERROR),
    truncated = ProtoExpert.new("mirp.truncated", "Field record cut short", expert.group.MALFORMED,
        expert.severity.ERROR),
    unknown = ProtoExpert.new("mirp.unknown_field", "Unknown field id", expert.group.MALFORMED,
        expert.severity.ERROR),
    topic = ProtoExpert.new("mirp.unknown_topic", "Topic of no configured feed", expert.group.PROTOCOL,
        expert.severity.WARN),
    range = ProtoExpert.new("mirp.instrument_range", "Instrument number out of its exchange's range",
        expert.group.PROTOCOL, expert.severity.WARN),
    value = ProtoExpert.new("mirp.bad_value", "Value outside its defined set", expert.group.PROTOCOL,
        expert.severity.WARN),
}
mirp.experts = { me.short, me.truncated, me.unknown, me.topic, me.range, me.value }

mirp.prefs.shfe_topics = Pref.range("SHFE topic ids", "1000,1101", "Topics of the SHFE feeds", 65535)
mirp.prefs.ine_topics = Pref.range("INE topic ids", "5000,5101", "Topics of the INE feeds", 65535)

-- "1000,1101" or "1000-1002": does it hold n?
local function range_has(text, n)
    for part in string.gmatch(tostring(text or ""), "[^,%s]+") do
        local lo, hi = string.match(part, "^(%d+)%-(%d+)$")
        if lo then
            if n >= tonumber(lo) and n <= tonumber(hi) then return true end
        elseif tonumber(part) == n then
            return true
        end
    end
    return false
end

-- Field records after the 24-byte header: id -> size and the function that adds the body.
local MIRP_RECORDS = {
    [0x1001] = { size = 16, add = function(t, r)
        t:add_le(mf.pc_side, r(2, 1))
        t:add_le(mf.pc_level, r(3, 1))
        t:add_le(mf.pc_price_offset, r(4, 4))
        t:add_le(mf.pc_volume, r(8, 4))
        t:add_le(mf.pc_event, r(12, 1))
        t:add(mf.reserved, r(13, 3))
        local side, level, event = r(2, 1):uint(), r(3, 1):uint(), r(12, 1):uint()
        if ENTRY_TYPES[side] == nil or EVENT_TYPES[event] == nil or level < 1 or level > 10 then
            t:add_proto_expert_info(me.value, "side, level or event outside its defined set")
        end
        t:append_text(string.format(": %s level %d %s, offset %d, volume %d", ENTRY_TYPES[side] or "?", level,
            EVENT_TYPES[event] or "?", r(4, 4):le_int(), r(8, 4):le_uint()))
    end },
    [0x1002] = { size = 32, add = function(t, r)
        t:add_le(mf.ds_last_price_offset, r(2, 4))
        t:add_le(mf.ds_volume_change, r(6, 4))
        t:add_le(mf.ds_turnover_offset, r(10, 8))
        t:add_le(mf.ds_open_interest_change, r(18, 8))
        t:add(mf.reserved, r(26, 6))
        t:append_text(string.format(": last offset %d, volume %+d", r(2, 4):le_int(), r(6, 4):le_int()))
    end },
    [0x1011] = { size = 8, add = function(t, r)
        t:add_le(mf.high_price_offset, r(2, 4))
        t:add(mf.reserved, r(6, 2))
    end },
    [0x1012] = { size = 8, add = function(t, r)
        t:add_le(mf.low_price_offset, r(2, 4))
        t:add(mf.reserved, r(6, 2))
    end },
    [0x1019] = { size = 16, add = function(t, r)
        t:add_le(mf.bid_volume_change, r(2, 4))
        t:add_le(mf.bid_amount_offset, r(6, 8))
        t:add(mf.reserved, r(14, 2))
    end },
    [0x101a] = { size = 16, add = function(t, r)
        t:add_le(mf.ask_volume_change, r(2, 4))
        t:add_le(mf.ask_amount_offset, r(6, 8))
        t:add(mf.reserved, r(14, 2))
    end },
}

function mirp.dissector(tvb, pinfo, tree)
    pinfo.cols.protocol = "MIRP"
    local len = tvb:len()  -- bytes captured; never read past them
    local root = tree:add(mirp, tvb())
    if len < 24 then
        root:add_proto_expert_info(me.short, string.format("Frame of %d bytes; header needs 24", len))
        pinfo.cols.info = string.format("Short frame (%d bytes)", len)
        return len
    end

    local topic = tvb(0, 2):le_uint()
    local hdr = root:add(mirp, tvb(0, 12), "Header")
    hdr:set_text("Header")
    hdr:add_le(mf.topic, tvb(0, 2))
    hdr:add_le(mf.snap_millisec, tvb(2, 2))
    hdr:add_le(mf.snap_time, tvb(4, 4))
    hdr:add_le(mf.packet_no, tvb(8, 4))
    local t, ms = tvb(4, 4):le_uint(), tvb(2, 2):le_uint()
    local hh, mm, ss = math.floor(t / 10000), math.floor(t / 100) % 100, t % 100
    if hh < 24 and mm < 60 and ss < 60 and ms < 1000 then
        hdr:append_text(string.format(": %02d:%02d:%02d.%03d, packet %d", hh, mm, ss, ms, tvb(8, 4):le_int()))
    end

    local inc = root:add(mirp, tvb(12, 12), "Instrument")
    inc:set_text("Instrument")
    inc:add_le(mf.field_id, tvb(12, 2))
    inc:add_le(mf.instrument_no, tvb(14, 4))
    inc:add_le(mf.change_no, tvb(18, 4))
    inc:add(mf.reserved, tvb(22, 2))
    local inst_no, change_no = tvb(14, 4):le_uint(), tvb(18, 4):le_uint()
    if tvb(12, 2):le_uint() ~= 0x0003 then
        inc:add_proto_expert_info(me.value, "Instrument field id is not 0x0003")
    end

    local exchange
    if range_has(mirp.prefs.shfe_topics, topic) then
        exchange = 0
    elseif range_has(mirp.prefs.ine_topics, topic) then
        exchange = 1
    end
    if exchange == nil then
        hdr:add_proto_expert_info(me.topic, string.format("Topic %d belongs to no configured feed", topic))
    else
        hdr:add(mf.exchange, exchange):set_generated()
        local limit = exchange == 0 and 16383 or 4095
        if inst_no > limit then
            inc:add_proto_expert_info(me.range, string.format("Instrument %d above %d", inst_no, limit))
        else
            inc:add(mf.slot, exchange == 0 and inst_no or 20479 - inst_no):set_generated()
        end
    end

    local offset, count = 24, 0
    while offset < len do
        if len - offset < 2 then
            root:add_proto_expert_info(me.truncated, string.format("%d byte(s) left, no room for a field id",
                len - offset))
            break
        end
        local id = tvb(offset, 2):le_uint()
        local rec = MIRP_RECORDS[id]
        if rec == nil then
            local t = root:add(mirp, tvb(offset, len - offset), string.format("Unknown field 0x%04x", id))
            t:add_le(mf.field_id, tvb(offset, 2))
            t:add_proto_expert_info(me.unknown, string.format("Unknown field id 0x%04x; rest of frame not decoded",
                id))
            break
        end
        if len - offset < rec.size then
            local t = root:add(mirp, tvb(offset, len - offset), MIRP_FIELD_NAMES[id])
            t:add_le(mf.field_id, tvb(offset, 2))
            t:add_proto_expert_info(me.truncated, string.format("%s needs %d bytes, %d left", MIRP_FIELD_NAMES[id],
                rec.size, len - offset))
            break
        end
        local r = tvb(offset, rec.size)
        local t = root:add(mirp, r, MIRP_FIELD_NAMES[id])
        t:set_text(MIRP_FIELD_NAMES[id])
        t:add_le(mf.field_id, r(0, 2))
        rec.add(t, r)
        offset = offset + rec.size
        count = count + 1
    end

    if tvb:reported_len() > len then
        root:add_proto_expert_info(me.truncated, string.format("Captured %d of %d bytes", len, tvb:reported_len()))
    end
    root:append_text(string.format(", Topic %d, Instrument %d, Change %d, %d field(s)", topic, inst_no, change_no,
        count))
    pinfo.cols.info = string.format("%s instrument %d change %d, %d field(s)",
        exchange and EXCHANGES[exchange] or ("topic " .. topic), inst_no, change_no, count)
    return len
end

DissectorTable.get("wtap_encap"):add(wtap.USER0, mirp)

------------------------------------------------------------------------------------------
-- Snapshot messages over TCP
------------------------------------------------------------------------------------------

local mdqp = Proto("mdqp", "MDQP snapshot")

local MDQP_FLAGS = { [0x01] = "Last message", [0x11] = "More messages" }
local DIRECTIONS = { [48] = "Buy", [49] = "Sell" }

local MDQP_FIELD_NAMES = {
    [0x0031] = "Ignored",
    [0x0032] = "Ignored",
    [0x0101] = "Instrument definition",
    [0x0102] = "Deal info",
    [0x0103] = "Price level",
    [0x0104] = "Order statistics",
    [0x1001] = "Topic",
    [0x1002] = "Ignored",
    [0x1003] = "Ignored",
    [0x1004] = "Packet number",
}

local qf = {
    flag = ProtoField.uint8("mdqp.flag", "Flag", base.HEX, MDQP_FLAGS),
    type_id = ProtoField.int8("mdqp.type_id", "Type id", base.DEC),
    length = ProtoField.uint16("mdqp.length", "Length", base.DEC),
    request_id = ProtoField.int32("mdqp.request_id", "Request id", base.DEC),
    field_id = ProtoField.uint16("mdqp.field_id", "Field id", base.HEX, MDQP_FIELD_NAMES),
    field_size = ProtoField.uint16("mdqp.field_size", "Field size", base.DEC),
    field_data = ProtoField.bytes("mdqp.field_data", "Field data"),

    topic_id = ProtoField.int16("mdqp.topic_id", "Topic id", base.DEC),
    snap_no = ProtoField.int32("mdqp.snap_no", "Snapshot number", base.DEC),
    packet_no = ProtoField.int32("mdqp.packet_no", "Packet number", base.DEC),

    inst_id = ProtoField.string("mdqp.inst_id", "Instrument id"),
    underlying_inst_id = ProtoField.string("mdqp.underlying_inst_id", "Underlying instrument id"),
    product_class = ProtoField.uint8("mdqp.product_class", "Product class", base.HEX),
    strike_price = ProtoField.double("mdqp.strike_price", "Strike price"),
    options_type = ProtoField.uint8("mdqp.options_type", "Options type", base.HEX),
    volume_multiple = ProtoField.int32("mdqp.volume_multiple", "Volume multiple", base.DEC),
    underlying_multiple = ProtoField.double("mdqp.underlying_multiple", "Underlying multiple"),
    is_trading = ProtoField.int32("mdqp.is_trading", "Is trading", base.DEC),
    currency_id = ProtoField.string("mdqp.currency_id", "Currency id"),
    price_tick = ProtoField.double("mdqp.price_tick", "Price tick"),
    codec_price = ProtoField.double("mdqp.codec_price", "Codec price"),
    inst_no = ProtoField.int32("mdqp.inst_no", "Instrument number", base.DEC),

    last_price = ProtoField.double("mdqp.last_price", "Last price"),
    volume = ProtoField.int32("mdqp.volume", "Volume", base.DEC),
    turnover = ProtoField.double("mdqp.turnover", "Turnover"),
    open_interest = ProtoField.double("mdqp.open_interest", "Open interest"),
    highest_price = ProtoField.double("mdqp.highest_price", "Highest price"),
    lowest_price = ProtoField.double("mdqp.lowest_price", "Lowest price"),
    open_price = ProtoField.double("mdqp.open_price", "Open price"),
    close_price = ProtoField.double("mdqp.close_price", "Close price"),
    settlement_price = ProtoField.double("mdqp.settlement_price", "Settlement price"),
    upper_limit_price = ProtoField.double("mdqp.upper_limit_price", "Upper limit price"),
    lower_limit_price = ProtoField.double("mdqp.lower_limit_price", "Lower limit price"),
    pre_settlement_price = ProtoField.double("mdqp.pre_settlement_price", "Previous settlement price"),
    pre_close_price = ProtoField.double("mdqp.pre_close_price", "Previous close price"),
    pre_open_interest = ProtoField.double("mdqp.pre_open_interest", "Previous open interest"),
    pre_delta = ProtoField.double("mdqp.pre_delta", "Previous delta"),
    curr_delta = ProtoField.double("mdqp.curr_delta", "Current delta"),
    action_day = ProtoField.string("mdqp.action_day", "Action day"),
    update_time = ProtoField.string("mdqp.update_time", "Update time"),
    update_mill_sec = ProtoField.int32("mdqp.update_mill_sec", "Update milliseconds", base.DEC),
    change_no = ProtoField.int32("mdqp.change_no", "Change number", base.DEC),

    direction = ProtoField.uint8("mdqp.direction", "Direction", base.DEC, DIRECTIONS),
    price = ProtoField.double("mdqp.price", "Price"),
    level_volume = ProtoField.int32("mdqp.level_volume", "Level volume", base.DEC),

    bid_totvol = ProtoField.int32("mdqp.bid_totvol", "Bid total volume", base.DEC),
    bid_totamount = ProtoField.double("mdqp.bid_totamount", "Bid total amount"),
    ask_totvol = ProtoField.int32("mdqp.ask_totvol", "Ask total volume", base.DEC),
    ask_totamount = ProtoField.double("mdqp.ask_totamount", "Ask total amount"),
}
mdqp.fields = qf

local qe = {
    short = ProtoExpert.new("mdqp.short", "Message or field cut short", expert.group.MALFORMED,
        expert.severity.ERROR),
    unknown = ProtoExpert.new("mdqp.unknown_field", "Unknown field id", expert.group.MALFORMED,
        expert.severity.ERROR),
    size = ProtoExpert.new("mdqp.field_size", "Field size differs from its record", expert.group.MALFORMED,
        expert.severity.ERROR),
    header = ProtoExpert.new("mdqp.bad_header", "Flag or type id outside its defined set", expert.group.MALFORMED,
        expert.severity.ERROR),
    not_available = ProtoExpert.new("mdqp.not_available", "Value marked as not available",
        expert.group.COMMENTS_GROUP, expert.severity.NOTE),
}
mdqp.experts = { qe.short, qe.unknown, qe.size, qe.header, qe.not_available }

mdqp.prefs.ports = Pref.range("Snapshot TCP ports", "33022,22000",
    "TCP ports of the snapshot services (the 2ps and the 4ps feeds)", 65535)

local function add_double(t, field, r)
    local item = t:add_le(field, r)
    if r:le_float() == DBL_MAX then
        item:append_text(" (not available)")
    end
    return item
end

local function add_text(t, field, r)
    t:add(field, r, r:stringz())
end

-- Field records by id: size and the function that adds the body (r covers exactly `size` bytes).
local MDQP_RECORDS = {
    [0x1001] = { size = 6, add = function(t, r)
        t:add_le(qf.topic_id, r(0, 2))
        t:add_le(qf.snap_no, r(2, 4))
        t:append_text(string.format(": topic %d, snapshot %d", r(0, 2):le_int(), r(2, 4):le_int()))
    end },
    [0x1004] = { size = 4, add = function(t, r)
        t:add_le(qf.packet_no, r(0, 4))
        t:append_text(string.format(": %d", r(0, 4):le_int()))
    end },
    [0x0101] = { size = 112, add = function(t, r)
        add_text(t, qf.inst_id, r(0, 31))
        add_text(t, qf.underlying_inst_id, r(31, 31))
        t:add_le(qf.product_class, r(62, 1))
        add_double(t, qf.strike_price, r(63, 8))
        t:add_le(qf.options_type, r(71, 1))
        t:add_le(qf.volume_multiple, r(72, 4))
        add_double(t, qf.underlying_multiple, r(76, 8))
        t:add_le(qf.is_trading, r(84, 4))
        add_text(t, qf.currency_id, r(88, 4))
        add_double(t, qf.price_tick, r(92, 8))
        add_double(t, qf.codec_price, r(100, 8))
        t:add_le(qf.inst_no, r(108, 4))
        t:append_text(string.format(": %s, number %d", r(0, 31):stringz(), r(108, 4):le_int()))
    end },
    [0x0102] = { size = 154, add = function(t, r)
        t:add_le(qf.inst_no, r(0, 4))
        add_double(t, qf.last_price, r(4, 8))
        t:add_le(qf.volume, r(12, 4))
        add_double(t, qf.turnover, r(16, 8))
        add_double(t, qf.open_interest, r(24, 8))
        add_double(t, qf.highest_price, r(32, 8))
        add_double(t, qf.lowest_price, r(40, 8))
        add_double(t, qf.open_price, r(48, 8))
        add_double(t, qf.close_price, r(56, 8))
        add_double(t, qf.settlement_price, r(64, 8))
        add_double(t, qf.upper_limit_price, r(72, 8))
        add_double(t, qf.lower_limit_price, r(80, 8))
        add_double(t, qf.pre_settlement_price, r(88, 8))
        add_double(t, qf.pre_close_price, r(96, 8))
        add_double(t, qf.pre_open_interest, r(104, 8))
        add_double(t, qf.pre_delta, r(112, 8))
        add_double(t, qf.curr_delta, r(120, 8))
        add_text(t, qf.action_day, r(128, 9))
        add_text(t, qf.update_time, r(137, 9))
        t:add_le(qf.update_mill_sec, r(146, 4))
        t:add_le(qf.change_no, r(150, 4))
        t:append_text(string.format(": instrument %d, change %d", r(0, 4):le_int(), r(150, 4):le_int()))
    end },
    [0x0103] = { size = 17, add = function(t, r)
        t:add_le(qf.inst_no, r(0, 4))
        t:add_le(qf.direction, r(4, 1))
        add_double(t, qf.price, r(5, 8))
        t:add_le(qf.level_volume, r(13, 4))
        t:append_text(string.format(": instrument %d %s %g x %d", r(0, 4):le_int(), DIRECTIONS[r(4, 1):uint()] or "?",
            r(5, 8):le_float(), r(13, 4):le_int()))
    end },
    [0x0104] = { size = 28, add = function(t, r)
        t:add_le(qf.inst_no, r(0, 4))
        t:add_le(qf.bid_totvol, r(4, 4))
        add_double(t, qf.bid_totamount, r(8, 8))
        t:add_le(qf.ask_totvol, r(16, 4))
        add_double(t, qf.ask_totamount, r(20, 8))
        t:append_text(string.format(": instrument %d", r(0, 4):le_int()))
    end },
}

-- Ids the handler skips whatever their size.
local MDQP_IGNORED = { [0x0031] = true, [0x0032] = true, [0x1002] = true, [0x1003] = true }

-- One whole message (or what was captured of it) in tvb.
local function dissect_message(tvb, pinfo, tree)
    local len = tvb:len()
    local root = tree:add(mdqp, tvb())
    if len < 8 then
        root:add_proto_expert_info(qe.short, string.format("Message of %d bytes; header needs 8", len))
        return len, 0
    end
    local flag, type_id, body = tvb(0, 1):uint(), tvb(1, 1):int(), tvb(2, 2):le_uint()
    root:add_le(qf.flag, tvb(0, 1))
    root:add_le(qf.type_id, tvb(1, 1))
    root:add_le(qf.length, tvb(2, 2))
    root:add_le(qf.request_id, tvb(4, 4))
    if MDQP_FLAGS[flag] == nil or type_id ~= 0x32 then
        root:add_proto_expert_info(qe.header, string.format("flag 0x%02x, type id %d", flag, type_id))
    end
    local stop = math.min(len, 8 + body)
    if len < 8 + body then
        root:add_proto_expert_info(qe.short, string.format("%d of %d bytes captured", len, 8 + body))
    end

    local offset, count = 8, 0
    while offset < stop do
        if stop - offset < 4 then
            root:add_proto_expert_info(qe.short, string.format("%d byte(s) left, no room for a field header",
                stop - offset))
            break
        end
        local id, size = tvb(offset, 2):le_uint(), tvb(offset + 2, 2):le_uint()
        local name = MDQP_FIELD_NAMES[id] or string.format("Unknown field 0x%04x", id)
        local avail = math.min(size, stop - offset - 4)
        local t = root:add(mdqp, tvb(offset, 4 + avail), name)
        t:set_text(name)
        t:add_le(qf.field_id, tvb(offset, 2))
        t:add_le(qf.field_size, tvb(offset + 2, 2))
        count = count + 1
        local rec = MDQP_RECORDS[id]
        if avail < size then
            t:add_proto_expert_info(qe.short, string.format("%s of %d bytes, %d left", name, size, avail))
            break
        end
        if rec ~= nil then
            if size < rec.size then
                t:add_proto_expert_info(qe.size, string.format("%s needs %d bytes, field has %d", name, rec.size,
                    size))
            else
                if size > rec.size then
                    t:add_proto_expert_info(qe.size, string.format("%s is %d bytes, field has %d", name,
                        rec.size, size))
                end
                rec.add(t, tvb(offset + 4, rec.size))
            end
        else
            if size > 0 then t:add(qf.field_data, tvb(offset + 4, size)) end
            if not MDQP_IGNORED[id] then
                t:add_proto_expert_info(qe.unknown, string.format("Unknown field id 0x%04x", id))
            end
        end
        offset = offset + 4 + size
    end
    root:append_text(string.format(", %s, %d field(s)", MDQP_FLAGS[flag] or string.format("flag 0x%02x", flag),
        count))
    return len, count
end

local function message_length(tvb, pinfo, offset)
    return tvb(offset + 2, 2):le_uint() + 8
end

local function dissect_pdu(tvb, pinfo, tree)
    local _, count = dissect_message(tvb, pinfo, tree)
    pinfo.cols.protocol = "MDQP"
    local flag = tvb:len() >= 1 and tvb(0, 1):uint() or 0
    pinfo.cols.info:append(string.format(" [MDQP %s, %d fields]", flag == 0x01 and "last" or "message", count))
    return tvb:len()
end

function mdqp.dissector(tvb, pinfo, tree)
    local len = tvb:len()
    if len == 0 then return 0 end
    if len < tvb:reported_len() then
        -- A cut frame cannot be reassembled: show what is there.
        local item = tree:add(mdqp, tvb(), "MDQP (captured data cut short)")
        item:add_proto_expert_info(qe.short, string.format("Captured %d of %d bytes", len, tvb:reported_len()))
        return len
    end
    if len < 8 then
        -- Not even a header: ask TCP for more, or show the stub when it cannot give more.
        if pinfo.can_desegment > 0 then
            pinfo.desegment_offset = 0
            pinfo.desegment_len = DESEGMENT_ONE_MORE_SEGMENT
            return len
        end
        dissect_message(tvb, pinfo, tree)
        return len
    end
    dissect_tcp_pdus(tvb, tree, 8, message_length, dissect_pdu, true)
    return len
end

local registered_ports = ""

local function register_ports()
    local tcp = DissectorTable.get("tcp.port")
    if registered_ports ~= "" then tcp:remove(registered_ports, mdqp) end
    registered_ports = tostring(mdqp.prefs.ports)
    if registered_ports ~= "" then tcp:add(registered_ports, mdqp) end
end

function mdqp.prefs_changed()
    if tostring(mdqp.prefs.ports) ~= registered_ports then register_ports() end
end

register_ports()
