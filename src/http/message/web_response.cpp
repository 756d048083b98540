/*
 * Adds caching fields to a response head and finds the scheme a client used, both by looking up
 * fields by name.
 */
#include "http/message/web_response.h"

#include "http/message/section_of.h"

namespace quorvel {

void WebResponse::setNoCache() {
    MessageHeaders& head = headers();
    if (head.find(httpheader::CacheControl) != head.end()) {
        return;
    }
    head.addField(sectionOf(httpheader::CacheControl), sectionOf("no-cache"));
    head.addField(sectionOf(httpheader::Pragma), sectionOf("no-cache"));
}

StringSection clientProtocol(const WebRequest& request) {
    const MessageHeaders& head = request.headers();
    // The array order is the precedence. Presence decides, so a field with an empty value still
    // ends the search.
    for (const char* name : {httpheader::XQvClientProto, httpheader::XForwardedProto}) {
        const auto field = head.find(name);
        if (field != head.end()) {
            return field.value();
        }
    }
    return sectionOf(request.peer().scheme);
}

}  // namespace quorvel
