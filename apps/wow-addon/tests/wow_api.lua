-- A stand-in for the part of the game's API the bridge addon uses, driven by a table that says
-- what the game would answer: bindings, action slots, spells, items, macros, settings, the
-- character. `load_addon` reads the .toc and runs its files the way the game does, with the
-- addon's name and private table as the file's arguments.
local api = {}

function api.install(world)
  local frames = {}
  world.bindings = world.bindings or {}
  world.actions = world.actions or {}
  world.spells = world.spells or {}
  world.items = world.items or {}
  world.macros = world.macros or {}
  world.cvars = world.cvars or {}
  world.binding_texts = world.binding_texts or {}
  world.addons = world.addons or {}

  _G.CorvaneBridgeDB = world.saved
  _G.CreateFrame = function()
    local frame = { events = {} }
    function frame:RegisterEvent(event) self.events[event] = true end
    function frame:SetScript(name, fn) self[name] = fn end
    frames[#frames + 1] = frame
    return frame
  end
  _G.GetBindingAction = function(binding, check_override)
    assert(check_override == true, "the snapshot reads the binding in effect")
    return world.bindings[binding] or ""
  end
  _G.GetBindingText = function(command, prefix)
    assert(prefix == "BINDING_NAME_")
    return world.binding_texts[command] or command
  end
  _G.GetActionBarPage = function() return world.page or 1 end
  _G.GetActionInfo = function(slot)
    local action = world.actions[slot]
    if action then return action[1], action[2], action[3] end
  end
  _G.C_Spell = { GetSpellName = function(id) return world.spells[id] end }
  _G.C_Item = { GetItemNameByID = function(id) return world.items[id] end }
  _G.GetMacroInfo = function(index)
    local macro = world.macros[index]
    if macro then return macro.name, macro.icon, macro.body end
  end
  _G.GetMacroSpell = function(index)
    local macro = world.macros[index]
    return macro and macro.spell
  end
  _G.C_CVar = { GetCVar = function(name) return world.cvars[name] end }
  _G.C_AddOns = { GetAddOnMetadata = function(name, field)
    local addon = world.addons[name]
    return addon and addon[field]
  end }
  _G.UnitName = function(unit) assert(unit == "player"); return world.name end
  _G.UnitGUID = function(unit) assert(unit == "player"); return world.guid end
  _G.UnitClass = function(unit) assert(unit == "player"); return world.class_name, world.class end
  _G.GetRealmName = function() return world.realm end
  _G.time = function() return world.now or os.time() end
  api.frames = frames
end

-- The files the .toc lists, in order.
function api.toc_files(folder)
  local files = {}
  for line in io.lines(folder .. "/CorvaneBridge.toc") do
    line = line:gsub("%s+$", "")
    if line ~= "" and not line:match("^#") then files[#files + 1] = folder .. "/" .. line end
  end
  return files
end

function api.load_addon(folder)
  local private = {}
  for _, file in ipairs(api.toc_files(folder)) do
    local chunk = assert(loadfile(file))
    chunk("CorvaneBridge", private)
  end
  return private
end

-- Delivers an event to every frame that registered it.
function api.fire(event, ...)
  for _, frame in ipairs(api.frames) do
    if frame.events[event] and frame.OnEvent then frame.OnEvent(frame, event, ...) end
  end
end

-- The saved variables as the game writes them when it saves: one assignment of the table, keys
-- in brackets, strings in double quotes with Lua escapes.
local function quoted(text)
  return '"' .. text:gsub('[%z\1-\31"\\\127]', function(c)
    if c == '"' then return '\\"' end
    if c == "\\" then return "\\\\" end
    if c == "\n" then return "\\n" end
    if c == "\r" then return "\\r" end
    return string.format("\\%03d", c:byte())
  end) .. '"'
end

local function write_value(out, value, indent)
  if type(value) == "string" then
    out[#out + 1] = quoted(value)
  elseif type(value) == "number" or type(value) == "boolean" then
    out[#out + 1] = tostring(value)
  elseif type(value) == "table" then
    out[#out + 1] = "{\n"
    local keys = {}
    for k in pairs(value) do keys[#keys + 1] = k end
    table.sort(keys, function(a, b) return tostring(a) < tostring(b) end)
    for _, k in ipairs(keys) do
      out[#out + 1] = indent .. "\t[" .. (type(k) == "string" and quoted(k) or tostring(k)) .. "] = "
      write_value(out, value[k], indent .. "\t")
      out[#out + 1] = ",\n"
    end
    out[#out + 1] = indent .. "}"
  else
    out[#out + 1] = "nil"
  end
end

function api.saved_variables_text(name, value)
  local out = { "\n", name, " = " }
  write_value(out, value, "")
  out[#out + 1] = "\n"
  return table.concat(out)
end

-- Writes the file whole and then renames it into place, as a save does.
function api.save(path, name, value)
  local temporary = path .. ".tmp"
  local file = assert(io.open(temporary, "wb"))
  file:write(api.saved_variables_text(name, value))
  file:close()
  assert(os.rename(temporary, path))
end

return api
