// Helpers of the tests that play a TLS peer: a throwaway certificate, and a
// thread for the peer's side that the daemon's alarms never land in.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <string>
#include <thread>

// A throwaway self-signed certificate and its key, made for this run only.
inline void write_certificate_to(const std::string& cert_file, const std::string& key_file)
{
    EVP_PKEY* key = EVP_EC_gen("prime256v1");
    ASSERT_NE(key, nullptr);
    X509* x = X509_new();
    ASSERT_NE(x, nullptr);
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    const auto* cn = reinterpret_cast<const unsigned char*>("qorvex test");
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, cn, -1, -1, 0);
    X509_set_issuer_name(x, name);
    ASSERT_GT(X509_sign(x, key, EVP_sha256()), 0);
    FILE* f = fopen(cert_file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    PEM_write_X509(f, x);
    fclose(f);
    f = fopen(key_file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(f);
    X509_free(x);
    EVP_PKEY_free(key);
}

// The peer runs in its own thread with SIGALRM blocked, so the signals of a
// test land on the daemon's side only.
inline std::thread start_peer(std::function<void()> body)
{
    sigset_t alrm, old;
    sigemptyset(&alrm);
    sigaddset(&alrm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alrm, &old);
    std::thread t(std::move(body));
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return t;
}

