#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

// Every bound the list service keeps on its own side, in one place. The README lists them in its
// limits table; change both together.
namespace tessivar::service::limits {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Fetching sources and checking candidates.
inline constexpr std::size_t MaxSourceBytes = std::size_t{16} << 20; // a fetched list
// Enough for a list that moved once or twice; a longer chain is a misconfigured source.
inline constexpr long MaxSourceRedirects = 5;
inline constexpr milliseconds SourceConnectTimeout{10'000};
inline constexpr milliseconds SourceTimeout{60'000};
// A place that takes the request and then sends nothing costs no more than one that never
// answers the connect: its alternative is tried next.
inline constexpr milliseconds SourceSilenceTimeout{10'000};
// The target's answer is an address and a screenful of echoed header lines at most; a longer
// answer is some other page, and the check fails.
inline constexpr std::size_t MaxCheckBodyBytes = 8192;
// Transfers in flight beside the checks: the round's source fetches and the target's profile.
inline constexpr std::size_t ExtraTransfers = 16;

// The HTTP front end.
inline constexpr std::size_t MaxRequestHeadBytes = 8192;    // request line and header lines
inline constexpr std::size_t ConnectionMemoryBytes = 16384; // per connection, head included
inline constexpr unsigned MaxConnections = 1024;            // open at once; more are refused
// Within this many of MaxConnections, each new connection closes the one idle longest (kept alive
// after an answer first, then one that has not sent a request yet), so idle sockets cannot lock
// others out.
inline constexpr unsigned IdleEvictionHeadroom = 8;
inline constexpr unsigned DefaultConnectionsPerClient = 64; // --connections-per-client
inline constexpr unsigned DefaultHeldPerClient = 16; // --held-per-client; more answered at once
// A judge secret given by the user (--judge-secret, --judge-secret-file) is at least this long.
inline constexpr std::size_t JudgeSecretLeast = 16;
// A file holding a secret is no larger than this: a key or a password, not a log named by mistake.
inline constexpr std::size_t SecretFileMostBytes = 4096;
// Query arguments of one request; a list query needs four. The HTTP library keeps each one in the
// connection's memory, so a request with more is answered 400 before it parses them.
inline constexpr std::size_t MaxQueryArguments = 32;
inline constexpr seconds SlowRequestTimeout{15}; // idle connection or slow head
// A whole request head, from the connection's opening or the previous answer, however it trickles.
inline constexpr seconds RequestHeadDeadline{30};
inline constexpr unsigned FrontEndThreads = 2;
// How long an answer for a country without fresh entries is held while its candidates are checked,
// at most; it goes out earlier when the request's count is reached, HoldAfterFirstEntry after the
// first entry for it came, or when the country's held checks have all ended (HeldRequests.h).
inline constexpr milliseconds MaxHold{20'000};
// Connections come and go without waking the thread that ends overdue heads: it looks this often.
inline constexpr seconds OverdueHeadScan{1};
inline constexpr milliseconds HoldAfterFirstEntry{3000};
inline constexpr std::size_t HoldEnoughEntries = 50; // without limit=N
inline constexpr unsigned MaxQueryLimit = 1'000'000; // largest limit=N accepted
inline constexpr seconds StatusPageRefresh{
    30}; // an open status page reloads itself at most this often
inline constexpr std::size_t MaxStatusBars = 40; // countries drawn on the status page's chart
// Asking the kernel which local user owns a connection (sock_diag) waits this long at most for
// its answer, which comes before the request is sent back in practice.
inline constexpr milliseconds PeerOwnerAnswerTimeout{200};

// The engine.
inline constexpr minutes RecheckWorking{10};        // a working proxy is checked again after this
inline constexpr minutes ForgetUnseen{7 * 24 * 60}; // a candidate no source listed for this long
// ... and one no source lists any more that never worked, after this many refreshes: a source
// whose list changes wholesale leaves at most this many lists of it behind. A proxy whose last
// check passed is kept while it works.
inline constexpr unsigned ForgetUnlistedRefreshes = 4;
// The candidates never checked that one source may have checked in a round: this many, or
// NewChecksPerWorking for each of its candidates that worked in the last round, whichever is
// more; the rest wait for a later round. A source that gives little but churn thus cannot crowd
// out the others. Before its first round has ended a source's yield is unknown, and it is not
// bounded.
inline constexpr std::size_t NewChecksLeast = 1000;
inline constexpr std::size_t NewChecksPerWorking = 100;
inline constexpr unsigned MaxFailureBackoff = 8;   // a failing proxy waits at most 8 refreshes
inline constexpr unsigned ServedAfterFailures = 2; // this many failures in a row: no longer served
// A held country's candidates queued ahead of every other check at once.
inline constexpr std::size_t MaxHeldCountryChecks = 4096;
inline constexpr milliseconds SnapshotInterval{1000}; // lists rebuilt at most this often
// ... and this often while a country a request is held for gains entries.
inline constexpr milliseconds HeldSnapshotInterval{250};
inline constexpr seconds SnapshotAtLeastEvery{30}; // and at least this often (the status page)
inline constexpr seconds ListFilesInterval{60};    // list files written at most this often
inline constexpr seconds CountryCountInterval{
    10}; // each country's progress counted at most this often
// The longest the engine waits for the network before it looks at requests and the clock again.
inline constexpr milliseconds EngineWait{250};
// A source fetched this long before its turn is still fetched with the round.
inline constexpr minutes FetchSlack{1};
// Due candidates queued ahead of the checks, in multiples of the concurrency; when the store has
// none left, it is asked again after RefillRetry.
inline constexpr std::size_t QueuedChecksPerSlot = 2;
inline constexpr seconds RefillRetry{1};
inline constexpr std::size_t ResultBatch = 1000; // check results written per transaction
// One source yields at most this many candidates (a 16 MiB list of bare addresses would otherwise
// make millions); the rest of its list is left out.
inline constexpr std::size_t MaxCandidatesPerSource = 100'000;
// A source whose every place failed is tried again after this, then twice as long each time it
// fails again, never later than its next refresh. While no source was ever fetched, and between
// fetches a search starts while every source fails, the wait stays at this.
inline constexpr minutes SourceRetryFirst{1};

// When more than this share (percent) of a country's checks in a round never reached the proxy
// (refused, or timed out connecting), an answer that found none names the network as the likely
// cause.
inline constexpr unsigned UnreachedShareForNetworkHint = 50;
// A source whose candidates stayed the same this long (as its answering fetches saw them), or
// none of whose candidates worked in this many rounds in a row while others' did, is stale: it is
// fetched once every StaleFetchEvery instead of every refresh, and the status page says so.
inline constexpr hours StaleUnchanged{7 * 24};
inline constexpr unsigned StaleRounds = 10;
inline constexpr hours StaleFetchEvery{24};
// A place that answers 200 without a candidate fails with its content type as sent, cut to this.
inline constexpr std::size_t MaxShownContentType = 80;
// A source's Retry-After is obeyed up to this: one odd answer must not retire a source for good.
inline constexpr seconds MaxRetryAfter{24 * 60 * 60};

// Reading a page's table rows and objects for candidates (the field reader). Each bounds what is
// kept or looked ahead at, so that the time stays linear in the page and the memory fixed.
inline constexpr std::size_t MaxCellBytes = 40;   // a cell's text; the longest protocol list fits
inline constexpr std::size_t MaxRowPairs = 64;    // address-port pairs kept before the row ends
inline constexpr std::size_t MaxObjectDepth = 32; // objects nested deeper are skipped
inline constexpr std::size_t MaxTagBytes = 64 * 1024; // a tag longer than this is text
inline constexpr std::size_t MaxQuotedBytes = 4096;   // a string read no further than this
inline constexpr std::size_t MaxKeyBytes = 32;        // an unquoted object key

// The country database download: today's file is about 8 MiB.
inline constexpr std::size_t MaxDatabaseBytes = std::size_t{64} << 20;
// How often the renewal looks whether the database in use is older than its maximum age.
inline constexpr hours DatabaseCheckEvery{24};
// The download's own bound, the whole transfer: a --once round started from a timer renews
// before it checks, and must not wait long for it.
inline constexpr seconds DatabaseDownloadTimeout{30};
// Before a download replaces the database in use, both look up two samples: one IPv4 address in
// every block of this many leading bits (2^16 addresses, fixed), and up to DatabaseSampleSize of
// the stored candidates' addresses, each source giving at most an equal part of it (the same
// ones while the state stays the same). With fewer candidates than DatabaseCandidateSampleLeast
// (a first start), the address space alone decides. On each sample the download must resolve a
// share not lower than the one in use by more than DatabaseResolvedDropMost points; keep
// DatabaseCountryKeptLeast percent of the addresses of every country the one in use places
// DatabaseShareLeast of them in; and, where both resolve that many, give the same country for at
// least DatabaseAgreementLeast percent.
inline constexpr unsigned DatabaseSpaceSampleBits = 16;
inline constexpr std::size_t DatabaseSampleSize = 1000;
inline constexpr std::size_t DatabaseCandidateSampleLeast = 100;
inline constexpr std::size_t DatabaseResolvedDropMost = 5;
inline constexpr std::size_t DatabaseShareLeast = 20;
inline constexpr std::size_t DatabaseCountryKeptLeast = 50;
inline constexpr std::size_t DatabaseAgreementLeast = 80;
// A database built further ahead of the clock than this is refused: its age would stay negative,
// and it would never be renewed.
inline constexpr hours DatabaseFutureSlack{24};

// The transfer loop. A stretch away from the transfers (callbacks, the engine's work between
// turns) longer than this counts as time they went unattended; a check that timed out having
// gone unattended for more than 1/StallShareForgiven of its time is not the proxy's failure: it
// is made again, at most MaxCheckRestarts times, and then left unjudged.
inline constexpr milliseconds LoopTurnAllowance{100};
inline constexpr int StallShareForgiven = 10;
inline constexpr unsigned MaxCheckRestarts = 3;

// Checking. A judge that may be failing is asked directly at most this often; its answer
// stands for every check that failed within this much before it.
inline constexpr milliseconds JudgeProbeInterval{1000};
// Random bytes of each check's token (sent in hex): no proxy guesses the next one.
inline constexpr std::size_t CheckTokenBytes = 16;
// A proxy seen showing a forged certificate is out of every list, and not checked, this long.
inline constexpr hours TamperedBackoff{24};

// The store.
inline constexpr milliseconds StoreBusyTimeout{5000};
// Opening a file another service is opening at the same moment is tried again this often, up to
// the busy timeout.
inline constexpr milliseconds StoreOpenRetry{5};
// A fetched list is written a part at a time; each part is halved or doubled within these to take
// about half a slice on this machine, whatever its speed.
inline constexpr std::size_t StorePartLeast = 50;
inline constexpr std::size_t StorePartMost = 20'000;
// The engine's thread drives every transfer, so no write holds it much longer than this: a
// fetched list is written a part at a time between turns of the loop.
inline constexpr milliseconds StoreSlice{20};
// The write-ahead log is copied into the database by a thread of its own once it holds this many
// pages (4 KiB each), so that no commit on the engine's thread pays for it.
inline constexpr int CheckpointPages = 1000;
// A write that failed for want of room (a full disk, a folder turned read-only) is tried again
// after this, doubling up to the most; the lists are served from memory meanwhile.
inline constexpr milliseconds StoreRetryFirst{1000};
inline constexpr milliseconds StoreRetryMost{60'000};

// The gateway (one local address whose traffic leaves through verified proxies).
// One proxy's try, from the connect to its answer to CONNECT or the SOCKS request: past it the
// next proxy is tried.
inline constexpr milliseconds GatewayConnectBudget{3000};
inline constexpr unsigned GatewayMostTries = 5; // proxies tried for one connection at most
// The fastest this many proxies of a country share its connections; the rest stand by.
inline constexpr std::size_t GatewaySpread = 4;
// A proxy that failed in use leaves the rotation this long (its check comes sooner).
inline constexpr minutes GatewayFailedRest{2};
// Open client connections of the gateway at once; more are refused.
inline constexpr unsigned GatewayMaxConnections = 16384;
// A client's request head or SOCKS greeting, from the connection's opening.
inline constexpr seconds GatewayHandshakeTimeout{15};
// A tunnel or request with no byte either way this long is closed.
inline constexpr seconds GatewayIdleTimeout{300};
// A plain request is kept up to this size to be sent again through another proxy.
inline constexpr std::size_t GatewayRetryBytes = 65536;
// A proxy's answer head to CONNECT.
inline constexpr std::size_t GatewayProxyHeadBytes = 8192;
// The exits remembered for clients' destination hosts (stickiness); the oldest go first.
inline constexpr std::size_t GatewayStickyEntries = 65536;

// The options' defaults, read by the options, by the engine's and the checker's own settings,
// and by the usage text, which states them.
inline constexpr const char* DefaultListenHost = "127.0.0.1";
inline constexpr std::uint16_t DefaultListenPort = 8642;
inline constexpr unsigned DefaultConcurrency = 256;            // --concurrency
inline constexpr milliseconds DefaultConnectTimeout{5000};     // --connect-timeout
inline constexpr milliseconds DefaultCheckTimeout{10'000};     // --timeout
inline constexpr minutes DefaultMaxAge{30};                    // --max-age
inline constexpr minutes DefaultRefresh{30};                   // --refresh
inline constexpr hours DefaultCountryDatabaseMaxAge{7 * 24};   // --country-database-max-age
inline constexpr const char* DefaultGatewayHost = "127.0.0.1"; // --gateway
inline constexpr std::uint16_t DefaultGatewayPort = 8643;
inline constexpr minutes DefaultGatewaySticky{10}; // --gateway-sticky

// The program.
inline constexpr std::chrono::days DatabaseWarnAge{90}; // an older country database is warned about
inline constexpr milliseconds ProgressRedraw{100};      // --once's progress line at most this often

} // namespace tessivar::service::limits

namespace tessivar::service::texts {

// A fetch failed before it reached the proxy it goes through: followed by the proxy's
// HOST:PORT. Answers without entries name the proxy instead of the source's host when a
// failure begins with it.
inline constexpr std::string_view ProxyUnreachable = "无法连接代理 ";

} // namespace tessivar::service::texts
