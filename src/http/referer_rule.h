// Which Referer a request of a task carries. The browser handed over the
// referrer it sent to one link, already cut down by the page's referrer
// policy. Brindlex sends it unchanged only to that link's own origin; a
// request that a redirect (or the download mirror) leads to another origin
// gets only the referrer's origin, and an https referrer never goes to a
// plain http address. That is what a browser's default policy
// (strict-origin-when-cross-origin) would send, and never more than the
// browser sent itself.
#pragma once

#include <string>

namespace bdx {

// The Referer for a request to `target` made on behalf of `givenLink` (the
// link the referrer was handed over with); empty for none.
std::string refererFor(const std::string& referer, const std::string& givenLink, const std::string& target);

// "scheme://host[:port]" of an http(s) or ftp link, lower case, the scheme's
// default port left out; empty when the link has no host.
std::string originOf(const std::string& link);

}  // namespace bdx
