#pragma once

#include <string>

#include <pthread.h>

namespace nimbuscrate {

// Names the calling thread by its role, as `top -H` and `ps -L` show it.
// The kernel keeps 15 characters; longer names are cut there.
inline void nameThisThread(const std::string& name) {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace nimbuscrate
