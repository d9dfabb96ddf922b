#pragma once
// The stand-in service (tests/service/server.mjs) run by `node` for a test
// binary: HTTPS on loopback on two free ports, with its fresh certificate.
// Started on first use, stopped when the binary exits.

#include <string>

#include "platform/http.h"
#include "platform/json.h"

namespace standin {

struct Service {
  std::string origin;       // "https://localhost:PORT"
  std::string certificate;  // the PEM file the service writes at start
  int pid = 0;
};

// The running stand-in; fails the calling test when it cannot start.
const Service& service();

// A client that trusts the stand-in's certificate for its host.
std::shared_ptr<platform::http::Client> trusting_client();

// The /api/meetings controls (meetings.mjs).
void reset();
void script(const platform::Json& answers);
platform::Json received();   // one summary per request, in order
std::string body(size_t n);  // request n's body, byte for byte

}  // namespace standin
