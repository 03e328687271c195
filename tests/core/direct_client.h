#pragma once

#include <chrono>

#include "core/http.h"

namespace tarvek {

// Client options for tests against loopback servers: a time limit, and no
// proxy from the environment of whoever runs the tests.
inline HttpClientOptions direct(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  HttpClientOptions o;
  o.timeout = timeout;
  o.proxy = {};
  return o;
}

}  // namespace tarvek
