-- The snapshot the Corvane Receiver reads: who the character is, which pad keys act as Shift, Ctrl
-- and Alt, and for every bound pad key what each of its eight modifier layers does. Built only
-- from the game's own binding, action bar, spell, item and macro functions; it never calls out,
-- runs anything or touches another addon.
local _, ns = ...

local snapshot = {}
ns.snapshot = snapshot

snapshot.BRIDGE_VERSION = 1
snapshot.KIND = "consoleport-sync"
snapshot.LIMIT = 512  -- bytes of a label or a command

-- The pad keys the receiver knows, in the order they are written.
snapshot.PAD_KEYS = { "PAD1", "PAD2", "PAD3", "PAD4", "PADLSHOULDER", "PADRSHOULDER", "PADLTRIGGER",
                      "PADRTRIGGER", "PADBACK", "PADFORWARD", "PADLSTICK", "PADRSTICK", "PADDUP",
                      "PADDDOWN", "PADDLEFT", "PADDRIGHT", "PADSYSTEM" }
local PAD_KEY = {}
for _, key in ipairs(snapshot.PAD_KEYS) do PAD_KEY[key] = true end

-- The eight layers of a key, as the game's binding prefixes.
snapshot.MODIFIERS = { "", "ALT-", "CTRL-", "SHIFT-", "ALT-CTRL-", "ALT-SHIFT-", "CTRL-SHIFT-",
                       "ALT-CTRL-SHIFT-" }
snapshot.MODIFIER_CVARS = { "GamePadEmulateShift", "GamePadEmulateCtrl", "GamePadEmulateAlt" }

-- Where the game's extra action bars keep their slots (the main bar follows the action page).
local BAR_OFFSETS = { MULTIACTIONBAR1BUTTON = 60, MULTIACTIONBAR2BUTTON = 48, MULTIACTIONBAR3BUTTON = 24,
                      MULTIACTIONBAR4BUTTON = 36 }

-- At most `limit` bytes of the text, never cutting a UTF-8 character.
local function clip(text, limit)
  if #text <= limit then return text end
  local cut = limit
  while cut > 0 and text:byte(cut + 1) and text:byte(cut + 1) >= 0x80 and text:byte(cut + 1) < 0xC0 do
    cut = cut - 1
  end
  return text:sub(1, cut)
end

-- A label as the receiver takes it: the game's colour and texture codes and every other "|"
-- removed, control characters made spaces, white space trimmed, at most 512 bytes.
function snapshot.clean_label(text)
  if type(text) ~= "string" then return nil end
  text = text:gsub("|c%x%x%x%x%x%x%x%x", ""):gsub("|r", ""):gsub("|T.-|t", ""):gsub("|A.-|a", "")
  text = text:gsub("|", ""):gsub("[%z\1-\31\127]", " ")
  text = text:gsub("^%s+", ""):gsub("%s+$", "")
  text = clip(ns.json.valid_utf8(text), snapshot.LIMIT)
  if text == "" then return nil end
  return text
end

-- A binding command as the receiver takes it: no control characters, at most 512 bytes.
local function clean_command(text)
  if type(text) ~= "string" then return "" end
  return clip(ns.json.valid_utf8((text:gsub("[%z\1-\31\127]", " "))), snapshot.LIMIT)
end

local function spell_name(id)
  if C_Spell and C_Spell.GetSpellName then return C_Spell.GetSpellName(id) end
  if GetSpellInfo then return (GetSpellInfo(id)) end
end

local function item_name(id)
  if C_Item and C_Item.GetItemNameByID then return C_Item.GetItemNameByID(id) end
  if GetItemInfo then return (GetItemInfo(id)) end
end

local function valid_id(id)
  return type(id) == "number" and id == math.floor(id) and id >= 1 and id <= 2147483647
end

-- The action slot an action-button command stands for, or nil.
function snapshot.action_slot(command, page)
  local n = tonumber(command:match("^ACTIONBUTTON(%d+)$"))
  if n and n >= 1 and n <= 12 then return ((page or 1) - 1) * 12 + n end
  local bar, m = command:match("^(MULTIACTIONBAR%dBUTTON)(%d+)$")
  m = tonumber(m)
  if bar and BAR_OFFSETS[bar] and m >= 1 and m <= 12 then return BAR_OFFSETS[bar] + m end
end

-- What an action slot holds: label, kind and id (kind and id only for spells and items).
local function action_layer(slot)
  local kind, id = GetActionInfo(slot)
  if kind == "spell" and valid_id(id) then return spell_name(id), "spell", id end
  if kind == "item" and valid_id(id) then return item_name(id), "item", id end
  if kind == "macro" and GetMacroInfo then
    local name = GetMacroInfo(id)
    local spell = GetMacroSpell and GetMacroSpell(id)
    if valid_id(spell) then return name, "spell", spell end
    return name
  end
end

-- One layer of a pad key: the binding's command and what the player sees for it.
function snapshot.layer(key, modifier, page)
  local command = GetBindingAction(modifier .. key, true) or ""
  local layer = { modifier = modifier, command = clean_command(command) }
  if command == "" then
    layer.label = "Unbound"
    return layer
  end
  local label, kind, id
  local slot = snapshot.action_slot(command, page)
  if slot then
    label, kind, id = action_layer(slot)
  else
    local verb, name = command:match("^(%u+) (.+)$")
    if verb == "SPELL" or verb == "ITEM" or verb == "MACRO" then label = name end
  end
  label = snapshot.clean_label(label) or snapshot.clean_label(GetBindingText(command, "BINDING_NAME_"))
  layer.label = label or snapshot.clean_label(command) or "Unbound"
  if kind then
    layer.kind, layer.id = kind, id
  end
  return layer
end

local function cvar(name)
  local value = (C_CVar and C_CVar.GetCVar) and C_CVar.GetCVar(name) or (GetCVar and GetCVar(name))
  if type(value) == "string" and PAD_KEY[value] then return value end
  return "NONE"
end

local function addon_version(name)
  local metadata = (C_AddOns and C_AddOns.GetAddOnMetadata) or GetAddOnMetadata
  if not metadata then return nil end
  local version = metadata(name, "Version")
  if type(version) == "string" and version ~= "" then return clip(ns.json.valid_utf8(version), 80) end
end

-- The snapshot table, or nil when no pad key is bound at all.
function snapshot.build()
  local page = (GetActionBarPage and GetActionBarPage()) or 1
  local layout = ns.json.array()
  for _, key in ipairs(snapshot.PAD_KEYS) do
    local layers, bound = ns.json.array(), false
    for i, modifier in ipairs(snapshot.MODIFIERS) do
      layers[i] = snapshot.layer(key, modifier, page)
      bound = bound or layers[i].command ~= ""
    end
    if bound then layout[#layout + 1] = { key = key, layers = layers } end
  end
  if #layout == 0 then return nil end
  local modifiers = {}
  for _, name in ipairs(snapshot.MODIFIER_CVARS) do modifiers[name] = cvar(name) end
  local _, class = UnitClass("player")
  local result = {
    bridgeVersion = snapshot.BRIDGE_VERSION,
    kind = snapshot.KIND,
    exportedAt = time(),
    character = { name = UnitName("player"), guid = UnitGUID("player"), realm = GetRealmName(), class = class },
    modifiers = modifiers,
    consolePortLayout = layout,
    actionPage = page,
    consolePortVersion = addon_version("ConsolePort"),
  }
  return result
end

-- The snapshot as JSON text, or nil when nothing is bound.
function snapshot.text()
  local value = snapshot.build()
  return value and ns.json.encode(value)
end
