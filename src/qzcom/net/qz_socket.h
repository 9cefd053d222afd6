// The abstract stream-socket interface of the base library: what the
// connection layer sees of a socket, whatever transport is underneath.
//
// CAComm gives the plain TCP / TLS / proxy transport; the messaging client's
// connection derives from CAComm and gives CloseConn.
#pragma once

#include <string>

namespace qzbaselib {

class CQzSocket {
public:
    CQzSocket() = default;
    virtual ~CQzSocket() = default;
    CQzSocket(const CQzSocket&) = delete;
    CQzSocket& operator=(const CQzSocket&) = delete;

    // One-line text naming the socket in messages ("addr:port<-local#fd").
    virtual std::string GetSocketDesc() const = 0;
    // The address the socket was opened to ("host:port").
    virtual std::string GetRemoteDesc() const = 0;
    // The local end of the connected socket ("ip:port"), empty when closed.
    virtual std::string GetLocalDesc() const = 0;

    // Hook for derived transports; the base does nothing.
    virtual void OnNotify() {}
    // Texts a derived transport may fill; empty by default.
    virtual std::string GetUserText() const { return std::string(); }
    virtual std::string GetExtraText() const { return std::string(); }

    // Called at the start of every socket close, before anything is torn
    // down; the result is not used by the base.
    virtual bool OnClose() { return true; }

    // Ends the connection for good (release everything the connection holds).
    virtual void CloseConn() = 0;
};

}  // namespace qzbaselib
