#pragma once

#include <string>

namespace quorvel {

struct Credentials {
    std::string userName;
    std::string password;
};

// Where authentication schemes get the user's credentials. Reactor thread.
class CredentialsProvider {
public:
    virtual ~CredentialsProvider() = default;
    // Fills `credentials` for this URL and realm and returns true, or returns false.
    virtual bool getCredentials(const std::string& url, const std::string& realm,
                                Credentials& credentials) = 0;
};

// One user for every URL and realm; none at all when the user name is empty.
class SingleUserCredentialsProvider : public CredentialsProvider {
public:
    SingleUserCredentialsProvider(std::string userName, std::string password)
        : userName_(std::move(userName)), password_(std::move(password)) {}

    bool getCredentials(const std::string& url, const std::string& realm,
                        Credentials& credentials) override;

private:
    std::string userName_;
    std::string password_;
};

// "Basic " and the base64 of user name, ":" and password, bytes as they are.
std::string makeBasicAuthorization(const Credentials& credentials);

}  // namespace quorvel
