/*
 * Sizes a worker pool from the free descriptors, settles each host's endpoint, pin or refusal
 * without touching the network, and runs an indexed job on the pool. A refusal is returned as text
 * in the target, so the caller must check it before asking.
 */
#include "client/manyhosts.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "client/printing.h"

int queriesatonce(std::size_t hosts, long openlimit, long held) {
  // May go negative: a limit of 20 with 50 held gives -46, so fits is -2 and the last line lifts
  // the result to 1.
  const long free = openlimit - held - descriptorsspared;
  const long fits = free / descriptorsperquery;
  const long wanted = static_cast<long>(std::min<std::size_t>(hosts, mostatonce));
  return static_cast<int>(std::max(1L, std::min(wanted, fits)));
}

hosttarget targetof(const std::string& host, const knownservices& known,
                    const std::optional<std::string>& port,
                    const std::optional<std::string>& servicekey) {
  const auto endpoint = [&](const std::string& fallback) {
    return "tcp://" + bracketed(host) + ":" + port.value_or(fallback);
  };
  if (servicekey) return {host, endpoint(knownserviceport), servicekey, ""};
  // The unread file may have held a pin for this host, so without a given key even an unlisted
  // host is refused.
  if (known.unreadable) {
    std::string why;
    for (const std::string& problem : known.problems) why += (why.empty() ? "" : "; ") + problem;
    return {host, endpoint(knownserviceport), std::nullopt, why};
  }
  const knownservice* line = findknownservice(known, host);
  if (line == nullptr) return {host, endpoint("7902"), std::nullopt, ""};
  if (!line->why.empty()) {
    return {host, endpoint(line->port), std::nullopt,
            line->where + ": " + line->why + "; " + line->host + " is not asked unpinned"};
  }
  return {host, endpoint(line->port), line->key, ""};
}

void runatmost(std::size_t count, int atonce, const std::function<void(std::size_t)>& job) {
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next++; i < count; i = next++) job(i);
  };
  std::vector<std::thread> threads;
  const std::size_t started = std::min<std::size_t>(count, static_cast<std::size_t>(atonce));
  // Starts at 1 because the calling thread is a worker too; a count of 0 or 1 starts no thread.
  for (std::size_t t = 1; t < started; ++t) {
    // A thread the system will not give is one worker fewer, never a
    // query lost: the others take its hosts.
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
  for (std::thread& t : threads) t.join();
}
