#pragma once

// Root reads, writes and searches past permission bits, so a test of what the client does
// when a file or folder refuses it would only skip there. While an object of this class
// lives, the calling thread gives up the two capabilities behind that (CAP_DAC_OVERRIDE,
// CAP_DAC_READ_SEARCH), and root is held to the owner's bits like anyone else. They leave
// the effective set only and come back at the end, so the rest of the test keeps them.
// Capabilities belong to a thread: the file work under test must run on this one.
// For anyone else the object changes nothing.

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

class FilePermissionsBind
{
public:
    FilePermissionsBind()
    {
        m_header.version = _LINUX_CAPABILITY_VERSION_3;
        m_header.pid = 0;
        if (::syscall(SYS_capget, &m_header, m_saved) != 0)
            return;
        __user_cap_data_struct lowered[2] = {m_saved[0], m_saved[1]};
        for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
            lowered[cap / 32].effective &= ~(1u << (cap % 32));
        m_lowered = ::syscall(SYS_capset, &m_header, lowered) == 0;
    }
    ~FilePermissionsBind()
    {
        if (m_lowered)
            ::syscall(SYS_capset, &m_header, m_saved);
    }
    FilePermissionsBind(const FilePermissionsBind&) = delete;
    FilePermissionsBind& operator=(const FilePermissionsBind&) = delete;

private:
    __user_cap_header_struct m_header{};
    __user_cap_data_struct m_saved[2]{};
    bool m_lowered = false;
};
