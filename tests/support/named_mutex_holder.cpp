// A second process for the named-mutex tests: takes the named mutex given as its
// argument, says "locked", and holds it until it reads a line (or end of input)
// on stdin; then unlocks, says "unlocked" and exits.
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "foundation/reactor/boost_named_mutex.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: named_mutex_holder NAME\n";
        return 2;
    }
    try {
        quorvel::BoostNamedMutex mutex(argv[1], quorvel::BoostNamedMutex::OpenOrCreate);
        mutex.lock();
        std::cout << "locked" << std::endl;
        std::string line;
        std::getline(std::cin, line);
        mutex.unlock();
        std::cout << "unlocked" << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "named_mutex_holder: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
