#pragma once

// What the completion tests against the devserver share: a link created on this device and
// joined by a new one, both halves after the words run at once on threads and run times of
// their own, the new device's claim alone (for a link whose approval must fail), and this
// device's trust refresh.

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/linking/device_identity.hpp"
#include "backend/linking/link_approval.hpp"
#include "backend/linking/link_approval_worker.hpp"
#include "backend/linking/link_requests.hpp"
#include "backend/linking/target_link_completion.hpp"
#include "linking_fixture.hpp"
#include "zb/multi_device/api/account_trust.hpp"
#include "zb/net/runtime.hpp"

namespace linking_test {

class CompletionDevserverTest : public LinkingDevserverTest {
 protected:
  // A link of this device that `device` joined, with both sides' records of it.
  struct JoinedLink {
    IssuedDeviceLink issued;
    IssuerHandshake handshake;
    PendingTargetLink pending;
  };

  std::optional<JoinedLink> join(NewDevice& device, std::string name = "Ноутбук") {
    auto run = link_both(device, std::move(name));
    EXPECT_TRUE(run.created) << (run.created ? "" : run.created.error());
    EXPECT_TRUE(run.joined) << (run.joined ? "" : run.joined.error());
    if (!run.created || !run.joined) return std::nullopt;
    return JoinedLink{run.created->link, std::move(run.created->handshake), std::move(*run.joined)};
  }

  // The approval of this device; its failure text, or nothing.
  std::string approve(const JoinedLink& link, IssuerHandshake handshake) {
    const LinkApprovalInput input{store_, session_.access_token, link.issued, pickle_key_,
                                  session_.device_id};
    auto outcome = run_link_approval_worker(input, std::move(handshake), std::nullopt,
                                            system_services(server_->origin()));
    if (!outcome) return "the approval ended by a fault";
    return *outcome ? std::string() : outcome->error().text;
  }

  TargetLinkCompletion complete(NewDevice& device, PendingTargetLink pending) {
    auto outcome = backend::run_worker_task(
        complete_link_as_target(device.store, std::move(pending), target_services(device)));
    if (!outcome) return std::unexpected(std::string("the completion ended by a fault"));
    return std::move(*outcome);
  }

  struct BothHalves {
    std::string approval;  // empty: approved
    TargetLinkCompletion completion;
  };

  // The approval and the completion at once, each on its own thread.
  BothHalves complete_both(NewDevice& device, JoinedLink link) {
    auto approval =
        std::async(std::launch::async, [&, handshake = std::move(link.handshake)]() mutable {
          return approve(link, std::move(handshake));
        });
    TargetLinkCompletion completion = complete(device, std::move(link.pending));
    return {approval.get(), std::move(completion)};
  }

  // The new device's claim by itself, as its completion would send it.
  Status send_claim(NewDevice& device, const PendingTargetLink& pending) {
    auto key = net::load_or_create_pickle_key(device.credentials, device.random);
    if (!key) return std::unexpected(key.error());
    auto identity = read_device_identity(device.store, *key, "no identity");
    if (!identity) return std::unexpected(identity.error());
    const device_trust::Digest32 t =
        device_trust::link_transcript_hash(pending.handshake.transcript);
    const auto pop = crypto::sign_with_device_identity(
        *identity, device_trust::target_pop_hash(t, device_trust::bundle_hash(pending.identity)));
    if (!pop) return std::unexpected(pop.error());
    net::WorkerRuntime runtime;
    return runtime.run(
        claim_target_link(pending.code, pending.identity, t, *pop, pending.device_name));
  }
  void claim(NewDevice& device, const PendingTargetLink& pending) {
    auto claimed = send_claim(device, pending);
    ASSERT_TRUE(claimed) << claimed.error().to_string();
  }

  // This device's trust refresh with its own session.
  Result<multi_device::VerifiedAccountDevices> refresh_own_trust() {
    auto client = multi_device::new_multi_device_client(store_, server_->origin(),
                                                        session_.access_token, device_id_);
    if (!client) return std::unexpected(client.error());
    net::WorkerRuntime runtime;
    return runtime.run(multi_device::refresh_account_trust(*client));
  }

  std::string log() const { return server_->log(); }
};

}  // namespace linking_test
