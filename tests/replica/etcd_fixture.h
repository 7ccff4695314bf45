// A one-member etcd for the replicas' tests (the e2e tests run three), a
// channel on it under "/t/", and the replicas made on it, which the fixture
// keeps until the etcd thread has stopped.
#ifndef QUAYLOCK_TESTS_REPLICA_ETCD_FIXTURE_H_
#define QUAYLOCK_TESTS_REPLICA_ETCD_FIXTURE_H_

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "admin/sessions.h"
#include "etcd/connection.h"
#include "etcd/endpoint.h"
#include "etcd/etcd_cluster.h"
#include "replica/audit.h"
#include "replica/channel.h"
#include "replica/sessions.h"

namespace quaylock::replica_test {

using etcd_test::EtcdCluster;

class ReplicaEtcdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (EtcdCluster::findProgram("etcd").empty()) {
      GTEST_SKIP() << "etcd is not installed (Debian package etcd-server); `make test` installs it";
    }
    cluster_ = std::make_unique<EtcdCluster>(EtcdCluster::Options{.members = 1});
    ASSERT_EQ(cluster_->start(), "");
    std::string list;
    for (const std::string& u : cluster_->urls()) list += (list.empty() ? "" : ",") + u;
    Result<std::vector<etcd::Endpoint>> endpoints = etcd::parseEndpoints(list);
    ASSERT_TRUE(endpoints);
    Result<std::unique_ptr<etcd::Connection>> connection =
        etcd::Connection::open({.endpoints = *endpoints});
    ASSERT_TRUE(connection) << connection.error().message;
    connection_ = std::move(*connection);
    channel_ =
        std::make_unique<replica::Channel>(connection_->client(), connection_->executor(), "/t/");
  }
  // Writes under way on the etcd thread end before what they use goes.
  void TearDown() override {
    if (connection_) connection_->stop();
    audit_.reset();
    shared_sessions_.reset();
    channel_.reset();
  }

  replica::AuditTrail& audit(size_t history) {
    audit_ = std::make_unique<replica::AuditTrail>(*channel_, history);
    return *audit_;
  }
  replica::Sessions& sharedSessions() {
    shared_sessions_ = std::make_unique<replica::Sessions>(*channel_, sessions_);
    return *shared_sessions_;
  }

  // The keys under `prefix` once `done` holds of them (polled; fails after
  // 30 s).
  std::vector<etcd::KeyValue> keysOnce(const std::string& prefix,
                                       const std::function<bool(const etcd::RangeResult&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (true) {
      Result<etcd::RangeResult> read = connection_->run(connection_->client().range(prefix, true));
      if (read && done(*read)) return read->kvs;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "keys under " << prefix << " never reached the expected state";
        return {};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::unique_ptr<EtcdCluster> cluster_;
  admin::SessionStore sessions_;
  std::unique_ptr<etcd::Connection> connection_;
  std::unique_ptr<replica::Channel> channel_;
  std::unique_ptr<replica::AuditTrail> audit_;
  std::unique_ptr<replica::Sessions> shared_sessions_;
};

}  // namespace quaylock::replica_test

#endif  // QUAYLOCK_TESTS_REPLICA_ETCD_FIXTURE_H_
