// A receiver serving on loopback over the test's output: the set-up the threaded tests share. Each
// test keeps what differs (its backend and clocks, udp, a follower, a chat) by adjusting the options
// before the server is made.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "receiver/base/loop.hpp"
#include "receiver/link/phone_client.hpp"
#include "receiver/link/server.hpp"
#include "receiver/output/output.hpp"
#include "receiver/pairing/pairing.hpp"
#include "receiver/profiles/profile_store.hpp"
#include "support/store_support.hpp"
#include "support/tls_fixture.hpp"

namespace corvane::testing {

class ServedReceiver {
 public:
  using Adjust = std::function<void(ReceiverServer::Options&)>;

  // Serves from `root` (profiles, data and a built-in "alpha" profile under it) over `output`. By
  // default the options hold a store on those profiles and record the invitations; `adjust` sees
  // them before the server is made.
  ServedReceiver(boost::asio::io_context& io, GuardedOutput& output, std::filesystem::path root,
                 const Adjust& adjust = {})
      : root_(std::move(root)), stop(io.get_executor()) {
    builtins_ = store_test::write_builtins(root_, {store_test::button_profile("alpha")});
    ReceiverServer::Options options;
    options.profiles = std::make_shared<ProfileStore>(profiles(), builtins_);
    options.on_invitation = [this](const std::string& link) { invitations.push_back(link); };
    if (adjust) adjust(options);
    server = std::make_unique<ReceiverServer>(io.get_executor(), output, data(),
                                              Invitation("127.0.0.1", 0, identity.fingerprint, options.wall),
                                              options);
    boost::asio::co_spawn(io, server->run("127.0.0.1", 0, *identity.context, stop), [this](std::exception_ptr e) {
      EXPECT_FALSE(e);
      finished = true;
    });
  }
  ServedReceiver(const ServedReceiver&) = delete;
  ServedReceiver& operator=(const ServedReceiver&) = delete;

  std::filesystem::path profiles() const { return root_ / "profiles"; }
  std::filesystem::path data() const { return root_ / "data"; }
  const std::filesystem::path& builtins() const { return builtins_; }

  // The invitation on offer, once there is one.
  boost::asio::awaitable<InvitationLink> invitation() {
    while (invitations.empty() || invitations.back().empty()) co_await loop::sleep(0.01);
    co_return parse_invitation(invitations.back());
  }

  // A phone paired as `phone_id` with the invitation on offer.
  boost::asio::awaitable<std::unique_ptr<PhoneClient>> phone(std::string phone_id,
                                                             ws::Settings settings = {}) {
    const InvitationLink link = co_await invitation();
    auto phone = co_await PhoneClient::connect(link, settings);
    co_await phone->pair(phone_id, link.token);
    co_return phone;
  }

  // Waits until the run has ended (after `stop` was set).
  boost::asio::awaitable<void> ended() {
    while (!finished) co_await loop::sleep(0.01);
  }

  // Stops the server and waits until its run has ended.
  boost::asio::awaitable<void> end() {
    stop.set();
    co_await ended();
  }

 private:
  std::filesystem::path root_;
  std::filesystem::path builtins_;

 public:
  TestIdentity identity = test_identity();
  std::vector<std::string> invitations;
  std::unique_ptr<ReceiverServer> server;
  loop::Event stop;
  bool finished = false;
};

}  // namespace corvane::testing
