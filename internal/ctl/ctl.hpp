// Device control's entry point: `Controller::run` picks the driver filed under a kind,
// runs it under the device's lock (kind and address) and stamps the answer's time.
// The controller owns the shared HTTP clients, the per-device locks and the drivers'
// caches; its options are the seams tests replace (dialer, clock, sleeps, ARP).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/ctl/model.hpp"
#include "internal/httpc/httpc.hpp"
#include "internal/util/async/asio.hpp"

namespace kb::ctl {

// The six kinds a device share may name; drivers are filed under the first five
// that this build has ("camera" and "ha" come with their own drivers).
inline constexpr std::string_view kKinds[] = {"camera", "ha", "hue", "mhi", "shelly", "tasmota"};

// "no control for this device"
const Error& err_no_control();
// "device needs a password"
const Error& err_need_password();

struct Options {
  // Opens every connection to a device.
  httpc::Dialer dialer = httpc::system_dialer();
  // The monotonic clock for spacings and windows, and the wall clock for "ts".
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::function<std::int64_t()> unix_now;  // default: the system clock's seconds
  // Waits (the spacings and pauses of the drivers); ends early when cancelled.
  std::function<Task<void>(Clock::duration)> sleep;
  // The MAC of an address in the kernel's ARP table (lower case with colons), empty
  // when none is known.
  std::function<std::string(const std::string& addr)> arp_mac;
  // Certificates (PEM) the verifying client trusts beside the system's store.
  std::string trust_pem;
  // When set, the time-out of every shared client in place of its profile's own (8 s,
  // 10 s for the air conditioner): tests let a silent device fail quickly.
  std::optional<Clock::duration> client_timeout;
};

class Controller;

class Driver {
 public:
  virtual ~Driver() = default;
  virtual Task<Outcome> get(Controller& c, const Device& d) = 0;
  virtual Task<Outcome> set(Controller& c, const Device& d, const Cmd& cmd) = 0;
  // Ends the driver's own tasks (called once, before the controller goes).
  virtual void stop() {}
};

// The answer of one JSON exchange: the HTTP status (0 when none came) and the error.
struct Exchange {
  int status = 0;
  std::optional<Error> err;
};

class Controller {
 public:
  Controller(Executor ex, Options opt = {});
  ~Controller();  // stops the drivers' tasks
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Runs a read (an empty command) or a change under the device's lock. An unknown kind
  // gives a zero state and err_no_control() at once. "ts" is set on every other answer.
  // The caller bounds the call by cancelling it (the lock's wait included).
  Task<Outcome> run(std::string kind, Device dev, Cmd cmd);

  // The mutex of a lock key; one per key, made on first use and never removed.
  std::shared_ptr<class DeviceLock> lock_for(const std::string& key);

  // Fails with "device changed: another device answers at this address" when the share
  // has a recorded MAC, the ARP table knows one for the address and the two differ.
  Result<void> check_mac(const Device& d) const;

  const std::shared_ptr<httpc::Client>& plain_client() const { return plain_; }
  const std::shared_ptr<httpc::Client>& camera_client() const { return camera_; }
  const std::shared_ptr<httpc::Client>& mhi_http() const { return mhi_http_; }
  const std::shared_ptr<httpc::Client>& mhi_https() const { return mhi_https_; }
  const Options& options() const { return opt_; }
  Executor executor() const { return ex_; }
  Clock::time_point now() const { return opt_.now(); }
  std::int64_t unix_now() const { return opt_.unix_now(); }
  Task<void> sleep(Clock::duration d) { return opt_.sleep(d); }

  // Files a driver under a kind (at construction only).
  void add_driver(std::string kind, std::unique_ptr<Driver> d);
  Driver* driver(std::string_view kind) const;

 private:
  Executor ex_;
  Options opt_;
  std::shared_ptr<httpc::Client> plain_, camera_, mhi_http_, mhi_https_;
  std::map<std::string, std::unique_ptr<Driver>, std::less<>> drivers_;
  std::mutex locks_mu_;
  std::map<std::string, std::shared_ptr<DeviceLock>> locks_;  // guarded by locks_mu_
};

// One JSON exchange through `client`: the body (when given) as "application/json", the
// headers, the answer read up to 4 MiB. 401 and 403 give err_need_password(); a wanted
// decode that fails gives "bad answer (HTTP %d): %w". Other statuses are no error.
// `mask` (a secret inside the URL) is written as "…" in error texts.
Task<Exchange> http_json(httpc::Client& client, std::string method, std::string url, std::optional<std::string> body,
                         httpc::Headers headers, util::Json* out, std::string mask = {});

// A mutex that coroutines wait for without blocking their thread.
class DeviceLock {
 public:
  explicit DeviceLock(Executor ex) : slot_(ex, 1) {}
  // Waits for the lock; a cancelled wait gives false.
  Task<bool> lock();
  void unlock();

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

// The standard base64 of "user:pass" after "Basic ".
std::string basic_auth(std::string_view user, std::string_view pass);

// A number rounded to `n` decimals, halves away from zero.
double round_to(double v, int n);

// Form encoding of a query (keys in the order given; a blank becomes "+").
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& kv);

}  // namespace kb::ctl
