/*
 * Implements the client endpoints. Each handler reads the path's vpn_id; those that change a peer
 * also take that number's lock through BeginChange before touching the WireGuard peer and the
 * store. Every failure goes through checkInternalError, which logs it and answers 500, so a
 * handler returns as soon as one appears and writes nothing more. RegisterRoutes wraps each
 * handler in AuthMiddleware, so a handler runs only after the token check.
 */
#include "cmd/api/handlers.h"

#include <optional>
#include <tuple>

#include "cmd/api/middleware.h"
#include "cmd/config/config.h"
#include "cmd/db/sqlite.h"
#include "cmd/wg/wireguard.h"
#include "http/reply.h"
#include "http/status.h"
#include "log/logger.h"
#include "numparse/parse_int.h"

namespace api {
namespace {

using internal::checkInternalError;

template <typename T>
const errors::Error* ErrorOf(const errors::Result<T>& r) {
  // Null when r holds a value, which checkInternalError reads as no error.
  return r ? nullptr : &r.error();
}

// The client number of the request, or nothing after a 500.
std::optional<std::int64_t> ParseVpnID(http::ResponseWriter& w, const http::Request& r) {
  auto id = numparse::ParseInt64(r.PathValue("vpn_id"));
  // For example, vpn_id "12a" fails to parse: the error is logged, 500 is sent, and callers stop
  // on nullopt.
  if (checkInternalError(w, ErrorOf(id))) return std::nullopt;
  return *id;
}

void WriteDocument(http::ResponseWriter& w, const db::Client& client) {
  const std::string doc = wg::WireguardConfigToString(client);
  w.Header().Set("Content-Disposition", "attachment; filename=\"wg0.conf\"");
  // A failed write is logged and answered through the same 500 path.
  checkInternalError(w, ErrorOf(w.Write(doc)));
}

// A change of the request's client number, with the number's lock held
// until it ends.
struct Change {
  std::int64_t id;
  // Moved in from LockClient, so the lock lasts as long as the Change, which is the rest of the
  // handler.
  wg::ClientGuard guard;
};

// The change, or nothing after a 500.
std::optional<Change> BeginChange(http::ResponseWriter& w, const http::Request& r) {
  auto id = ParseVpnID(w, r);
  if (!id) return std::nullopt;
  // The lock is taken only after the number parses, so a bad number never locks anything.
  auto guard = wg::LockClient(*id);
  if (checkInternalError(w, ErrorOf(guard))) return std::nullopt;
  return Change{*id, std::move(*guard)};
}

using StoreStep = errors::Status (*)(std::int64_t);

// The peer step, then the store step only when the first succeeded.
void TwoSteps(http::ResponseWriter& w, const http::Request& r, StoreStep peer, StoreStep store) {
  auto change = BeginChange(w, r);
  if (!change) return;
  // When the peer step fails the store step never runs. For example, a failed RemovePeer in Delete
  // leaves the stored client in place.
  if (checkInternalError(w, ErrorOf(peer(change->id)))) return;
  checkInternalError(w, ErrorOf(store(change->id)));
}

}  // namespace

bool internal::checkInternalError(http::ResponseWriter& w, const errors::Error* err) {
  if (err == nullptr) return false;
  logging::Error("internal server error", {{"err", *err}});
  http::Error(w, "internal server error", http::kStatusInternalServerError);
  return true;
}

void CreateHandler(http::ResponseWriter& w, const http::Request& r) {
  logging::Info("Call CreateHandler");
  auto change = BeginChange(w, r);
  if (!change) return;
  auto keys = wg::GenerateKeys();
  if (checkInternalError(w, ErrorOf(keys))) return;
  db::Client client;
  client.VpnID = change->id;
  client.PrivateKey.text = std::move(keys->PrivateKey);
  client.PublicKey = std::move(keys->PublicKey);
  {
    // The braces keep allocation alive from choosing the address through AddClient, and end it
    // before AddPeer, which may block on the tools.
    auto allocation = db::LockAllocation();
    auto address = db::NextAvailableAddress();
    if (checkInternalError(w, ErrorOf(address))) return;
    client.Address = std::move(*address);
    if (checkInternalError(w, ErrorOf(db::AddClient(client)))) return;
  }
  // The peer is added only after the client is stored. If AddPeer fails, the stored client remains
  // and the answer is 500.
  if (checkInternalError(w, ErrorOf(wg::AddPeer(client.VpnID)))) return;
  WriteDocument(w, client);
}

void DeleteHandler(http::ResponseWriter& w, const http::Request& r) {
  logging::Info("Call DeleteHandler");
  TwoSteps(w, r, &wg::RemovePeer, &db::RemoveClient);
}

void EnableHandler(http::ResponseWriter& w, const http::Request& r) {
  logging::Info("Call EnableHandler");
  TwoSteps(w, r, &wg::AddPeer, &db::EnableClient);
}

void DisableHandler(http::ResponseWriter& w, const http::Request& r) {
  logging::Info("Call DisableHandler");
  TwoSteps(w, r, &wg::RemovePeer, &db::DisableClient);
}

void GetConfigHandler(http::ResponseWriter& w, const http::Request& r) {
  logging::Debug("Func : GetConfigHandler");
  auto id = ParseVpnID(w, r);
  if (!id) return;
  auto client = db::ClientByVpnID(*id);
  if (checkInternalError(w, ErrorOf(client))) return;
  WriteDocument(w, *client);
}

errors::Status RegisterRoutes(http::Router& router) {
  // Peer changes wait on the WireGuard tools, for minutes when one hangs.
  const http::RouteOptions change{.may_block = true};
  const std::tuple<const char*, http::Handler, http::RouteOptions> routes[] = {
      {"POST /create/{vpn_id}", CreateHandler, change},  {"DELETE /delete/{vpn_id}", DeleteHandler, change},
      {"PATCH /enable/{vpn_id}", EnableHandler, change}, {"PATCH /disable/{vpn_id}", DisableHandler, change},
      {"GET /config/{vpn_id}", GetConfigHandler, {}},
  };
  for (const auto& [pattern, handler, options] : routes) {
    // The first failed registration is returned at once; routes registered before it stay in the
    // router.
    if (auto st = router.Handle(pattern, AuthMiddleware(handler), options); !st) return st;
  }
  return errors::Ok();
}

}  // namespace api
