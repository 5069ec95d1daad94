-- wrk script: OCSP GET requests that each ask about a serial no request
-- asked before, so every answer needs a fresh signature.
-- Arguments: the DER of a nonce-free request as hex, before and after its
-- 16-byte serial.
local bit = require("bit")

local threads = 0
function setup(thread)
  thread:set("id", threads)
  threads = threads + 1
end

local function unhex(h)
  return (h:gsub("..", function(x) return string.char(tonumber(x, 16)) end))
end

local alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
local function base64url(s)
  local out = {}
  for i = 1, #s, 3 do
    local a, b, c = s:byte(i, i + 2)
    local n = bit.bor(bit.lshift(a, 16), bit.lshift(b or 0, 8), c or 0)
    local chars = (not b) and 2 or ((not c) and 3 or 4)
    for j = 0, chars - 1 do
      local k = bit.band(bit.rshift(n, 18 - 6 * j), 63)
      out[#out + 1] = alphabet:sub(k + 1, k + 1)
    end
  end
  return table.concat(out)
end

local function bytes(n, count)
  local out = {}
  for i = count, 1, -1 do
    out[i] = string.char(n % 256)
    n = math.floor(n / 256)
  end
  return table.concat(out)
end

local prefix, suffix, stamp
local counter = 0
function init(args)
  prefix = unhex(args[1])
  suffix = unhex(args[2])
  -- Seconds and a random part: a later run never repeats an earlier run's serials.
  math.randomseed(os.time() + (id or 0))
  stamp = bytes(os.time(), 4) .. bytes(math.random(0, 65535), 2)
end

function request()
  counter = counter + 1
  -- Positive (first byte 0x40), unique per thread, run and request.
  local serial = string.char(0x40, (id or 0) % 256) .. stamp .. bytes(counter, 8)
  return wrk.format("GET", "/api/ca/ocsp/" .. base64url(prefix .. serial .. suffix))
end
