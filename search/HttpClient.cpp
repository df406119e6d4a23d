#include "HttpClient.h"

#include "Errors.h"

namespace tessivar {

// Placeholder until the client lands.
struct HttpClient::Impl
{
    Timeouts timeouts;
};

HttpClient::HttpClient() : HttpClient(Timeouts{}) {}
HttpClient::HttpClient(Timeouts timeouts) : m_impl(std::make_unique<Impl>(Impl{timeouts})) {}
HttpClient::~HttpClient() = default;

void HttpClient::Get(const std::string&, std::string&)
{
    throw EIdConnClosedGracefully();
}

} // namespace tessivar
