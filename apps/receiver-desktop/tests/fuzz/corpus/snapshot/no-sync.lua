CorvaneBridgeDB = {
	["other"] = "x",
}
