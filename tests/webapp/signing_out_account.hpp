// The account's sign-out as the account commands do it, for the web-app window's tests: the
// window let go, then the main window at "sign-in".
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "webapp/webapp.hpp"

namespace velmorin::test {

class SigningOutAccount final : public webapp::Account {
 public:
  rt::Task<void> signed_out_by_site() override {
    ++sign_outs;
    if (auto h = host.lock()) {
      auto go = webapp::let_go(h);
      co_await std::move(go);
      h->app->windows->show_main(std::string("sign-in"));
    }
    ++finished;
  }
  std::weak_ptr<const webapp::Host> host;
  std::atomic<int> sign_outs{0};
  std::atomic<int> finished{0};
};

}  // namespace velmorin::test
