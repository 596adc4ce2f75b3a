#pragma once

// The interface's side of a text delivery task in the end-to-end tests: what it posted.

#include <utility>
#include <vector>

#include "backend/delivery/text_delivery.hpp"

namespace zb::e2e {

class RecordedTextResults : public backend::TextDeliveryResults {
 public:
  void post(backend::TextChange, const Uuid&, backend::TextDeliveryResult result) override {
    posted.push_back(std::move(result));
  }
  std::vector<backend::TextDeliveryResult> posted;
};

}  // namespace zb::e2e
