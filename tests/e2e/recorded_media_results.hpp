#pragma once

// The interface's side of a media delivery task in the end-to-end tests: what it posted.

#include <utility>
#include <vector>

#include "backend/delivery/media_delivery.hpp"

namespace zb::e2e {

class RecordedMediaResults : public backend::MediaDeliveryResults {
 public:
  void post(backend::MediaKind, const Uuid&, backend::MediaDeliveryResult result) override {
    posted.push_back(std::move(result));
  }
  std::vector<backend::MediaDeliveryResult> posted;
};

}  // namespace zb::e2e
