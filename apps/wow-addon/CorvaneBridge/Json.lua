-- A small JSON writer: enough for the snapshot, and strict about what it writes. Every string is
-- escaped (quotes, backslashes, every control character), so the text never holds a raw line
-- break; bytes that are not UTF-8 become "?", so the receiver's strict reader always accepts it.
local _, ns = ...

local json = {}
ns.json = json

local ARRAY = {}

-- Marks a table as a JSON array (a Lua table alone does not say which it is).
function json.array(items)
  return setmetatable(items or {}, ARRAY)
end

local ESCAPES = { ['"'] = '\\"', ["\\"] = "\\\\", ["\b"] = "\\b", ["\f"] = "\\f", ["\n"] = "\\n",
                  ["\r"] = "\\r", ["\t"] = "\\t" }

-- The string with every byte sequence that is not well-formed UTF-8 replaced by "?".
function json.valid_utf8(text)
  local out, i, n = {}, 1, #text
  while i <= n do
    local c = text:byte(i)
    local length, low, high = 0, 0x80, 0xBF
    if c < 0x80 then length = 1
    elseif c >= 0xC2 and c <= 0xDF then length = 2
    elseif c >= 0xE0 and c <= 0xEF then length = 3
      if c == 0xE0 then low = 0xA0 elseif c == 0xED then high = 0x9F end
    elseif c >= 0xF0 and c <= 0xF4 then length = 4
      if c == 0xF0 then low = 0x90 elseif c == 0xF4 then high = 0x8F end
    end
    local ok = length > 0 and i + length - 1 <= n
    for k = 1, length - 1 do
      if not ok then break end
      local b = text:byte(i + k)
      local lo, hi = 0x80, 0xBF
      if k == 1 then lo, hi = low, high end
      ok = b >= lo and b <= hi
    end
    if ok then
      out[#out + 1] = text:sub(i, i + length - 1)
      i = i + length
    else
      out[#out + 1] = "?"
      i = i + 1
    end
  end
  return table.concat(out)
end

local function encode_string(text)
  text = json.valid_utf8(text)
  return '"' .. text:gsub('[%z\1-\31"\\\127]', function(c)
    return ESCAPES[c] or string.format("\\u%04x", c:byte())
  end) .. '"'
end

local encode

local function encode_number(n)
  if n ~= n or n == math.huge or n == -math.huge then error("JSON cannot hold " .. tostring(n)) end
  if n == math.floor(n) and math.abs(n) < 2 ^ 53 then return string.format("%d", n) end
  return string.format("%.17g", n)
end

local function encode_table(t)
  local parts = {}
  if getmetatable(t) == ARRAY then
    for i = 1, #t do parts[i] = encode(t[i]) end
    return "[" .. table.concat(parts, ",") .. "]"
  end
  local keys = {}
  for k in pairs(t) do
    if type(k) ~= "string" then error("JSON object keys are strings") end
    keys[#keys + 1] = k
  end
  table.sort(keys)  -- the same table always gives the same text
  for i, k in ipairs(keys) do parts[i] = encode_string(k) .. ":" .. encode(t[k]) end
  return "{" .. table.concat(parts, ",") .. "}"
end

encode = function(value)
  local kind = type(value)
  if kind == "string" then return encode_string(value) end
  if kind == "number" then return encode_number(value) end
  if kind == "boolean" then return value and "true" or "false" end
  if kind == "table" then return encode_table(value) end
  error("JSON cannot hold a " .. kind)
end

json.encode = encode
