-- The bridge addon against a stand-in of the game's API.
--   lua5.1 test_bridge.lua ADDON_FOLDER OUT_FOLDER
-- Checks the JSON writer and the label rules here, then saves the snapshot of several binding sets
-- to OUT_FOLDER/<set>.lua the way the game saves them, each with OUT_FOLDER/<set>.expect: what the
-- receiver must read from it (bridge_snapshot_check checks that with the receiver's own reader).
package.path = arg[0]:gsub("[^/]*$", "") .. "?.lua;" .. package.path
local api = require("wow_api")
local addon_folder, out_folder = assert(arg[1], "addon folder"), assert(arg[2], "output folder")

local failures = 0
local function check(condition, message)
  if not condition then
    failures = failures + 1
    io.stderr:write("FAIL: " .. message .. "\n")
  end
end
local function equal(actual, expected, what)
  check(actual == expected, string.format("%s: got %q, want %q", what, tostring(actual), tostring(expected)))
end

-- The writer and the label rules, with the addon loaded on an empty world.
api.install({})
local ns = api.load_addon(addon_folder)
local json, snapshot = ns.json, ns.snapshot

for _, case in ipairs({
  { "plain", "plain", '"plain"' },
  { "quote and backslash", 'say "hi" \\o/', '"say \\"hi\\" \\\\o/"' },
  { "line breaks and tab", "a\nb\r\tc", '"a\\nb\\r\\tc"' },
  { "other controls", "\0\1\31\127", '"\\u0000\\u0001\\u001f\\u007f"' },
  { "UTF-8 kept", "Zo\195\171 \226\128\162", '"Zo\195\171 \226\128\162"' },
  { "broken UTF-8 replaced", "a\255b\195", '"a?b?"' },
  { "overlong and surrogate refused", "\192\175\237\160\128", '"?????"' },
  { "integer", 42, "42" },
  { "negative real", -0.5, "-0.5" },
  { "epoch seconds", 1767225600, "1767225600" },
  { "booleans", json.array({ true, false }), "[true,false]" },
  { "empty array", json.array(), "[]" },
  { "object keys sorted", { b = 1, a = { c = "x" } }, '{"a":{"c":"x"},"b":1}' },
}) do
  equal(json.encode(case[2]), case[3], "encode " .. case[1])
end
for _, bad in ipairs({ { "NaN", 0 / 0 }, { "infinity", math.huge }, { "function", print },
                       { "number key", { [1.5] = 1 } } }) do
  check(not pcall(json.encode, bad[2]), "encode refuses " .. bad[1])
end

for _, case in ipairs({
  { "|cffff0000Red|r Alert", "Red Alert" },
  { "|TInterface\\Icons\\Spell_Fire:0|t Fire", "Fire" },
  { "a||b", "ab" },
  { "  two\nlines  ", "two lines" },
  { "|cff00ff00|r", nil },
  { "", nil },
  { string.rep("\195\169", 300), string.rep("\195\169", 256) },  -- 512 bytes, no half character
  { "x" .. string.rep("\195\169", 300), "x" .. string.rep("\195\169", 255) },
}) do
  equal(snapshot.clean_label(case[1]), case[2], "clean_label " .. case[1]:sub(1, 24))
end

for _, case in ipairs({
  { "ACTIONBUTTON1", 1, 1 }, { "ACTIONBUTTON12", 1, 12 }, { "ACTIONBUTTON3", 9, 99 },
  { "ACTIONBUTTON13", 1, nil }, { "MULTIACTIONBAR1BUTTON1", 1, 61 }, { "MULTIACTIONBAR2BUTTON12", 4, 60 },
  { "MULTIACTIONBAR3BUTTON2", 1, 26 }, { "MULTIACTIONBAR4BUTTON5", 1, 41 }, { "MULTIACTIONBAR5BUTTON1", 1, nil },
  { "JUMP", 1, nil },
}) do
  equal(snapshot.action_slot(case[1], case[2]), case[3], "action_slot " .. case[1] .. " page " .. case[2])
end

-- Binding sets. `expect` lists what the receiver must read: layers as {key, modifier, label,
-- command, kind, id}; a set that binds nothing must leave no snapshot at all.
local now = os.time()
local sets = {
  {
    name = "mage",
    world = {
      name = "Aerith", guid = "Player-1329-0A1B2C3D", realm = "Silvermoon", class = "MAGE", class_name = "Mage",
      page = 1, now = now,
      bindings = { PAD1 = "JUMP", PAD2 = "ACTIONBUTTON2", ["SHIFT-PAD2"] = "ACTIONBUTTON8", PAD3 = "INTERACTTARGET",
                   PAD4 = "ACTIONBUTTON1", PADLSHOULDER = "MULTIACTIONBAR1BUTTON3", ["CTRL-PAD1"] = "ACTIONBUTTON5",
                   ["ALT-PAD1"] = "ACTIONBUTTON6", ["ALT-CTRL-SHIFT-PAD1"] = "TOGGLEWORLDMAP" },
      binding_texts = { JUMP = "Jump", INTERACTTARGET = "Interact With Target", ACTIONBUTTON6 = "Action Button 6",
                        TOGGLEWORLDMAP = "Toggle World Map" },
      actions = { [2] = { "spell", 133 }, [8] = { "spell", 122 }, [1] = { "spell", 6603 }, [63] = { "item", 6948 },
                  [5] = { "macro", 1 } },
      spells = { [133] = "Fireball", [122] = "Frost Nova", [6603] = "Auto Attack", [1459] = "Arcane Intellect" },
      items = { [6948] = "Hearthstone" },
      macros = { [1] = { name = "Buff up", spell = 1459 } },
      cvars = { GamePadEmulateShift = "PADLTRIGGER", GamePadEmulateCtrl = "PADRTRIGGER", GamePadEmulateAlt = "none" },
      addons = { ConsolePort = { Version = "2.9.10" } },
    },
    expect = {
      character = "Aerith", guid = "Player-1329-0A1B2C3D", buttons = 5, actionPage = 1, consolePortVersion = "2.9.10",
      modifiers = { "PADLTRIGGER", "PADRTRIGGER", "NONE" },
      layers = {
        { "PAD1", "", "Jump", "JUMP" },
        { "PAD1", "CTRL-", "Buff up", "ACTIONBUTTON5", "spell", 1459 },
        { "PAD1", "ALT-", "Action Button 6", "ACTIONBUTTON6" },
        { "PAD1", "ALT-CTRL-SHIFT-", "Toggle World Map", "TOGGLEWORLDMAP" },
        { "PAD1", "SHIFT-", "Unbound", "" },
        { "PAD2", "", "Fireball", "ACTIONBUTTON2", "spell", 133 },
        { "PAD2", "SHIFT-", "Frost Nova", "ACTIONBUTTON8", "spell", 122 },
        { "PAD3", "", "Interact With Target", "INTERACTTARGET" },
        { "PAD4", "", "Auto Attack", "ACTIONBUTTON1", "spell", 6603 },
        { "PADLSHOULDER", "", "Hearthstone", "MULTIACTIONBAR1BUTTON3", "item", 6948 },
      },
    },
  },
  {
    name = "druid-in-bear-form",  -- the form's own bar: the main buttons read page 9
    world = {
      name = "Bramble", guid = "Player-60-0F0E0D0C", realm = "Argent Dawn", class = "DRUID", page = 9, now = now,
      bindings = { PAD1 = "ACTIONBUTTON1", PAD2 = "SPELL Growl", PADRTRIGGER = "CLICK SomeButton:LeftButton",
                   PADDUP = "ITEM Healthstone", ["SHIFT-PADDUP"] = "MACRO Panic" },
      actions = { [1] = { "spell", 1 }, [97] = { "spell", 33917 } },
      spells = { [1] = "Wrath", [33917] = "Mangle" },
      cvars = { GamePadEmulateShift = "PADLSHOULDER", GamePadEmulateCtrl = "NONE", GamePadEmulateAlt = "PADRSHOULDER" },
    },
    expect = {
      character = "Bramble", guid = "Player-60-0F0E0D0C", buttons = 4, actionPage = 9,
      modifiers = { "PADLSHOULDER", "NONE", "PADRSHOULDER" },
      layers = {
        { "PAD1", "", "Mangle", "ACTIONBUTTON1", "spell", 33917 },
        { "PAD2", "", "Growl", "SPELL Growl" },
        { "PADRTRIGGER", "", "CLICK SomeButton:LeftButton", "CLICK SomeButton:LeftButton" },
        { "PADDUP", "", "Healthstone", "ITEM Healthstone" },
        { "PADDUP", "SHIFT-", "Panic", "MACRO Panic" },
      },
    },
  },
  {
    name = "awkward-text",  -- names and labels that a careless writer would break
    world = {
      name = "Zo\195\171", guid = "Player-3674-00ABCDEF", realm = "Twisting Nether", page = 1, now = now,
      bindings = {},
      actions = { [1] = { "macro", 2 }, [2] = { "macro", 3 }, [3] = { "spell", 9 }, [4] = { "item", 0 } },
      macros = { [2] = { name = 'Say "go" \\o/' }, [3] = { name = "|cffff0000Pull|r\nnow" } },
      spells = { [9] = "Bad\255Name " .. string.rep("\226\128\162", 200) },
      cvars = {},
      binding_texts = { ACTIONBUTTON4 = "Action Button 4" },
    },
    expect = {
      character = "Zo\195\171", guid = "Player-3674-00ABCDEF", buttons = 17,
      modifiers = { "NONE", "NONE", "NONE" },
      layers = {
        { "PAD1", "", 'Say "go" \\o/', "ACTIONBUTTON1" },
        { "PAD2", "", "Pull now", "ACTIONBUTTON2" },
        { "PAD3", "", "Bad?Name " .. string.rep("\226\128\162", 167), "ACTIONBUTTON3", "spell", 9 },
        { "PAD4", "", "Action Button 4", "ACTIONBUTTON4" },  -- an item id the game never gives: no kind
        { "PADSYSTEM", "ALT-CTRL-SHIFT-", "Action Button 5", "ACTIONBUTTON5" },
      },
    },
  },
  { name = "nothing-bound", world = { name = "Idle", guid = "Player-1-00000001", now = now }, expect = { absent = true } },
}

-- Every pad key of the awkward set is bound, on every layer.
for i, key in ipairs(snapshot.PAD_KEYS) do
  local world = sets[3].world
  for _, modifier in ipairs(snapshot.MODIFIERS) do
    world.bindings[modifier .. key] = "ACTIONBUTTON" .. ((i - 1) % 12 + 1)
  end
  world.binding_texts["ACTIONBUTTON" .. ((i - 1) % 12 + 1)] = world.binding_texts["ACTIONBUTTON" .. ((i - 1) % 12 + 1)]
    or "Action Button " .. ((i - 1) % 12 + 1)
end

local function expect_text(expect)
  if expect.absent then return "absent\n" end
  local lines = {
    "character\t" .. expect.character, "guid\t" .. expect.guid, "buttons\t" .. expect.buttons,
    "modifiers\t" .. table.concat(expect.modifiers, "\t"),
  }
  if expect.actionPage then lines[#lines + 1] = "actionPage\t" .. expect.actionPage end
  if expect.consolePortVersion then lines[#lines + 1] = "consolePortVersion\t" .. expect.consolePortVersion end
  for _, l in ipairs(expect.layers) do
    lines[#lines + 1] = table.concat({ "layer", l[1], l[2], l[3], l[4], l[5] or "-", tostring(l[6] or "-") }, "\t")
  end
  return table.concat(lines, "\n") .. "\n"
end

for _, set in ipairs(sets) do
  set.world.saved = { syncText = "an older snapshot", profileKeys = { Default = true } }
  api.install(set.world)
  api.load_addon(addon_folder)
  api.fire("ADDON_LOADED", "SomeOtherAddon")
  api.fire("ADDON_LOADED", "CorvaneBridge")
  api.fire("PLAYER_LOGOUT")
  local saved = _G.CorvaneBridgeDB
  check(type(saved) == "table", set.name .. ": the saved table exists")
  check(saved.profileKeys and saved.profileKeys.Default, set.name .. ": other saved members are kept")
  check(saved.lastError == nil, set.name .. ": no error: " .. tostring(saved.lastError))
  if set.expect.absent then
    check(saved.syncText == nil, set.name .. ": nothing bound leaves no snapshot")
  else
    check(type(saved.syncText) == "string" and not saved.syncText:find("[\r\n]"), set.name .. ": one line of text")
  end
  api.save(out_folder .. "/" .. set.name .. ".lua", "CorvaneBridgeDB", saved)
  local expect = assert(io.open(out_folder .. "/" .. set.name .. ".expect", "wb"))
  expect:write(expect_text(set.expect))
  expect:close()
end

-- A character without a saved table yet gets one; a failure while building leaves no snapshot,
-- never half of one, and says why.
api.install({ name = "New", guid = "Player-1-00000002", bindings = { PAD1 = "JUMP" } })
api.load_addon(addon_folder)
api.fire("ADDON_LOADED", "CorvaneBridge")
check(type(_G.CorvaneBridgeDB) == "table", "a first login creates the saved table")
api.fire("PLAYER_LOGOUT")
check(type(_G.CorvaneBridgeDB.syncText) == "string", "a first logout saves a snapshot")
_G.UnitGUID = function() error("the game failed") end
api.fire("PLAYER_LOGOUT")
check(_G.CorvaneBridgeDB.syncText == nil, "a failed build leaves no snapshot")
check(tostring(_G.CorvaneBridgeDB.lastError):find("the game failed", 1, true), "a failed build says why")

-- The addon uses nothing but the game's documented functions: no loading of code, no files, no OS.
for _, file in ipairs(api.toc_files(addon_folder)) do
  local source = assert(io.open(file, "rb")):read("*a")
  for _, word in ipairs({ "loadstring", "dofile", "loadfile", "RunScript", "io%.", "os%.", "require" }) do
    check(not source:find(word), file .. " uses " .. word)
  end
end

if failures > 0 then
  io.stderr:write(failures .. " check(s) failed\n")
  os.exit(1)
end
print("bridge addon: " .. #sets .. " binding sets saved to " .. out_folder)
