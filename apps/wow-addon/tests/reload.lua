-- A /reload with the real bridge addon on the stand-in game API: one character with a few
-- bindings logs out, and its saved variables are written the way the game writes them.
--   lua5.1 reload.lua ADDON_FOLDER FILE CHARACTER [many]
-- With "many", four more spells are bound: seven icons to look up, one more than a sync's budget.
package.path = arg[0]:gsub("[^/]*$", "") .. "?.lua;" .. package.path
local api = require("wow_api")
local addon_folder, file, character = assert(arg[1]), assert(arg[2]), assert(arg[3])

local world = {
  name = character, guid = "Player-1329-00C0FFEE", realm = "Silvermoon", class = "MAGE", page = 1,
  bindings = { PAD1 = "JUMP", PAD2 = "ACTIONBUTTON2", ["SHIFT-PAD2"] = "ACTIONBUTTON8", PAD4 = "ACTIONBUTTON1",
               PADRSHOULDER = "TARGETNEARESTENEMY", PADLSHOULDER = "MULTIACTIONBAR1BUTTON1" },
  binding_texts = { JUMP = "Jump", TARGETNEARESTENEMY = "Target Nearest Enemy" },
  actions = { [1] = { "spell", 6603 }, [2] = { "spell", 133 }, [8] = { "spell", 122 }, [61] = { "item", 6948 } },
  spells = { [133] = "Fireball", [122] = "Frost Nova", [6603] = "Auto Attack" },
  items = { [6948] = "Hearthstone" },
  cvars = { GamePadEmulateShift = "PADLTRIGGER", GamePadEmulateCtrl = "PADRTRIGGER", GamePadEmulateAlt = "NONE" },
  addons = { ConsolePort = { Version = "2.9.10" } },
}
if arg[4] == "many" then
  for i, spell in ipairs({ { 116, "Frostbolt" }, { 120, "Cone of Cold" }, { 2139, "Counterspell" }, { 1953, "Blink" } }) do
    world.bindings[({ "PAD3", "PADDUP", "PADDDOWN", "PADDLEFT" })[i]] = "ACTIONBUTTON" .. (2 + i)
    world.actions[2 + i] = { "spell", spell[1] }
    world.spells[spell[1]] = spell[2]
  end
end
api.install(world)
api.load_addon(addon_folder)
api.fire("ADDON_LOADED", "CorvaneBridge")
api.fire("PLAYER_LOGOUT")
api.save(file, "CorvaneBridgeDB", _G.CorvaneBridgeDB)
