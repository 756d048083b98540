#include "http/message/web_response.h"

#include "http/message/http_constants.h"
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

}  // namespace quorvel
