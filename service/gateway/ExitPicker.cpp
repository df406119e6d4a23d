/*
 * Chooses which exits a client's connection should try, and in what order, from the list last
 * given to setExits(). choose() filters and sorts that list, then puts first the client's sticky
 * exit, a lightly loaded fast one or the next in rotation. What opened(), closed() and failed()
 * report feeds back into later choices as load, stickiness and rest. When choose() returns
 * nothing, whyNone() finds the reason.
 */
#include "ExitPicker.h"

#include "ServiceLimits.h"

#include <algorithm>

namespace tessivar::service::gateway {

ExitPicker::ExitPicker(std::chrono::minutes sticky, std::chrono::milliseconds failedRest,
                       std::size_t mostTries)
    : m_sticky(sticky), m_failedRest(failedRest), m_mostTries(mostTries)
{
}

// Only the list is replaced: rests, loads and sticky choices are kept by endpoint and so outlast
// it.
void ExitPicker::setExits(std::shared_ptr<const GatewayExits> exits)
{
    m_exits = std::move(exits);
}

bool ExitPicker::resting(const std::string& endpoint, SteadyTime now) const
{
    const auto record = m_records.find(endpoint);
    return record != m_records.end() && record->second.restUntil && now < *record->second.restUntil;
}

std::vector<Exit> ExitPicker::eligible(const std::string& country, const std::string& host,
                                       Carry carry, SteadyTime now) const
{
    std::vector<Exit> result;
    if (!m_exits)
        return result;
    // A colon marks an IPv6 address, so the host must come without a port. SOCKS4 can carry only
    // IPv4 addresses.
    const bool v6 = host.find(':') != std::string::npos;
    const auto add = [&](const std::string& code, const std::vector<GatewayExit>& exits) {
        for (const GatewayExit& e : exits) {
            if (carry == Carry::Tunnel && e.type == ProxyType::Http)
                continue;
            if (v6 && e.type == ProxyType::Socks4)
                continue;
            // This text must equal what endpoint() gives, since opened() and failed() file their
            // records under that; otherwise a resting exit would still be offered.
            if (resting(e.address + ':' + std::to_string(e.port), now))
                continue;
            result.push_back({e, code});
        }
    };
    if (country.empty()) {
        for (const auto& [code, exits] : m_exits->countries)
            add(code, exits);
    } else if (const auto found = m_exits->countries.find(country);
               found != m_exits->countries.end()) {
        add(country, found->second);
    }
    // Fastest first; the stable sort keeps exits of equal time in list order, so that successive
    // turns step through the same sequence.
    std::stable_sort(result.begin(), result.end(),
                     [](const Exit& a, const Exit& b) { return a.proxy.time < b.proxy.time; });
    return result;
}

std::string ExitPicker::stickyKey(const std::string& client, const ExitChoice& choice,
                                  const std::string& host)
{
    // The line breaks keep the parts apart: without them "ab" with "c" and "a" with "bc" would
    // share a key.
    return client + '\n' + choice.country + '\n' + host;
}

std::vector<Exit> ExitPicker::choose(const std::string& client, const ExitChoice& choice,
                                     const std::string& host, Carry carry, SteadyTime now)
{
    std::vector<Exit> candidates = eligible(choice.country, host, carry, now);
    if (candidates.empty())
        return candidates;
    const std::uint64_t turn = m_turn++;
    const bool rotate = choice.rotate || m_sticky.count() == 0;

    std::vector<Exit> order;
    // Erasing shifts the rest down but keeps their order, so what remains is still fastest first
    // for the fallbacks.
    const auto take = [&](std::size_t index) {
        order.push_back(std::move(candidates[index]));
        candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(index));
    };
    // With 5 candidates, turn 7 starts at index 2 and the order is 2, 3, 4, 0, 1.
    if (rotate) {
        // A new exit each connection: each turn starts one further along the whole list.
        std::rotate(candidates.begin(),
                    candidates.begin() + static_cast<std::ptrdiff_t>(turn % candidates.size()),
                    candidates.end());
    } else {
        // The sticky exit is looked for among the eligible only, so one that is resting or gone
        // from the list gives way to a fresh pick.
        if (const auto sticky = m_stickies.find(stickyKey(client, choice, host));
            sticky != m_stickies.end() && now < sticky->second.until) {
            const auto same =
                std::find_if(candidates.begin(), candidates.end(), [&](const Exit& e) {
                    return e.endpoint() == sticky->second.endpoint &&
                           e.proxy.type == sticky->second.type;
                });
            if (same != candidates.end())
                take(static_cast<std::size_t>(same - candidates.begin()));
        }
        if (order.empty()) {
            // The least loaded of the fastest few; among equals, each turn another.
            const std::size_t spread = std::min(candidates.size(), limits::GatewaySpread);
            // With a spread of 3, turn 4 starts at index 1 and then looks at 2 and 0. Only a
            // strictly lower load replaces the best, so equal loads leave index 1 chosen.
            std::size_t best = turn % spread;
            const auto load = [&](std::size_t i) {
                const auto record = m_records.find(candidates[i].endpoint());
                return record == m_records.end() ? std::size_t{0} : record->second.open;
            };
            for (std::size_t k = 1; k < spread; ++k) {
                const std::size_t i = (turn + k) % spread;
                if (load(i) < load(best))
                    best = i;
            }
            take(best);
        }
    }
    // The remaining candidates follow as fallbacks, should the first exit fail.
    for (std::size_t i = 0; i < candidates.size() && order.size() < m_mostTries; ++i)
        order.push_back(std::move(candidates[i]));
    // Takes effect only when m_mostTries is 0, as the pick above adds one exit regardless.
    if (order.size() > m_mostTries)
        order.resize(m_mostTries);
    return order;
}

// Meant for after choose() came back empty: a listed exit that fits is taken to be resting,
// without looking at the records.
NoExit ExitPicker::whyNone(const std::string& country, Carry carry) const
{
    if (!m_exits || m_exits->starting)
        return NoExit::Starting;
    const auto fits = [&](const std::vector<GatewayExit>& exits) {
        return std::any_of(exits.begin(), exits.end(), [&](const GatewayExit& e) {
            return carry == Carry::Plain || e.type != ProxyType::Http;
        });
    };
    bool verified = false;
    if (country.empty())
        verified = std::any_of(m_exits->countries.begin(), m_exits->countries.end(),
                               [&](const auto& entry) { return fits(entry.second); });
    else if (const auto found = m_exits->countries.find(country); found != m_exits->countries.end())
        verified = fits(found->second);
    if (verified)
        return NoExit::AllResting;
    if (country.empty() ? !m_exits->checking.empty() : m_exits->checking.contains(country))
        return NoExit::Checking;
    return NoExit::NoneVerified;
}

void ExitPicker::opened(const std::string& client, const ExitChoice& choice,
                        const std::string& host, const Exit& exit, SteadyTime now)
{
    // Load is counted per endpoint across all clients, so each opened() needs its closed().
    Record& record = m_records[exit.endpoint()];
    record.exit = exit;
    ++record.open;
    if (choice.rotate || m_sticky.count() == 0)
        return;
    const std::string key = stickyKey(client, choice, host);
    // m_stickyAge holds each key once, least recently opened first. Splicing moves the node
    // without invalidating the iterator stored in age.
    auto [it, added] = m_stickies.try_emplace(key);
    if (added) {
        m_stickyAge.push_back(key);
        it->second.age = std::prev(m_stickyAge.end());
    } else {
        m_stickyAge.splice(m_stickyAge.end(), m_stickyAge, it->second.age);
    }
    it->second.endpoint = exit.endpoint();
    it->second.type = exit.proxy.type;
    it->second.until = now + m_sticky;
    // The front key is needed to erase the map entry, so it is popped last. The entry just renewed
    // sits at the back and goes last.
    while (m_stickies.size() > limits::GatewayStickyEntries) {
        m_stickies.erase(m_stickyAge.front());
        m_stickyAge.pop_front();
    }
}

void ExitPicker::closed(const Exit& exit)
{
    if (const auto record = m_records.find(exit.endpoint());
        record != m_records.end() && record->second.open > 0)
        --record->second.open;
}

// Each failure starts the rest anew from now. The open count is left alone, and so is the sticky
// entry, which the next opened() for that key overwrites.
void ExitPicker::failed(const Exit& exit, const std::string& why, SteadyTime now)
{
    Record& record = m_records[exit.endpoint()];
    record.exit = exit;
    ++record.failures;
    record.lastFailure = why;
    record.restUntil = now + m_failedRest;
}

std::vector<GatewayStatus::InUse> ExitPicker::inUse(SteadyTime now) const
{
    std::vector<GatewayStatus::InUse> result;
    // Endpoints with nothing open are listed too, so their failures stay visible.
    for (const auto& [endpoint, record] : m_records)
        result.push_back({endpoint, record.exit.proxy.type, record.exit.country, record.open,
                          record.failures, record.lastFailure, resting(endpoint, now)});
    return result;
}

} // namespace tessivar::service::gateway
