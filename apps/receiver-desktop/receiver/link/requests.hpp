// The paired phone's requests (profile list, select and adopt; chat): their answer sentences and
// the state a connection keeps for them. The handlers themselves are operations of ReceiverServer
// (requests.cpp), each run as a request task of its connection beside the input stream.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

#include "receiver/base/json.hpp"

namespace corvane {

inline constexpr std::size_t kMaxOutstandingRequests = 4;
inline constexpr std::size_t kMaxChatIds = 1000;

inline constexpr const char* kProfileBusy = "Another profile request is in progress.";
inline constexpr const char* kProfileFailed =
    "Profile request failed. Check the profile, refresh the list, and try again.";
inline constexpr const char* kChatUnavailable =
    "WoW chat is unavailable on this desktop. Check the receiver setup instructions.";
inline constexpr const char* kChatBusy = "Another chat message is being delivered. Please wait.";
inline constexpr const char* kChatChanged = "Connection changed. Review your message and try again.";
inline constexpr const char* kChatReconnect = "Reconnect the phone to continue chatting.";
inline constexpr const char* kChatSubmitted =
    "This message was already submitted. Check WoW before trying again.";
inline constexpr const char* kChatUnconfirmed = "Delivery could not be confirmed. Check WoW before retrying.";

// The request's id, or nullptr when the request is to be ignored. ProtocolError for an id that reads
// as text but is not UTF-8 (an escaped lone surrogate): no answer could carry it back. The server
// checks it as the request arrives, so the connection ends before the request has any effect.
const std::string* checked_request_id(const json::Value& message);

// What one connection remembers of its requests; it starts empty on every connection.
struct RequestState {
  bool profile_busy = false;                                  // a profile request is running
  std::unordered_map<std::string, json::Value> chat_results;  // request id -> last chat-result
};

}  // namespace corvane
