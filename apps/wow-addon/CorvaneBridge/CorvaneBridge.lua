-- Saves the snapshot whenever the game is about to write its addon data (logout and /reload), so
-- the Corvane Receiver, which watches this character's saved variables, sees every change.
local addonName, ns = ...

local frame = CreateFrame("Frame")
frame:RegisterEvent("ADDON_LOADED")
frame:RegisterEvent("PLAYER_LOGOUT")
frame:SetScript("OnEvent", function(_, event, name)
  if event == "ADDON_LOADED" and name == addonName then
    if type(CorvaneBridgeDB) ~= "table" then CorvaneBridgeDB = {} end
  elseif event == "PLAYER_LOGOUT" then
    if type(CorvaneBridgeDB) ~= "table" then CorvaneBridgeDB = {} end
    local ok, text = pcall(ns.snapshot.text)
    -- A snapshot that cannot be built is left out rather than half written; the receiver then
    -- says that the file holds none.
    CorvaneBridgeDB.syncText = ok and text or nil
    CorvaneBridgeDB.lastError = (not ok) and tostring(text) or nil
  end
end)
