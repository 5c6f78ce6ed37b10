// The run's configuration record, filled from the INI file by CConfigParse::InitConfig.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Seconds of live phase without a decoded frame before the handler warns of the silence.
constexpr int32_t LIVE_SILENCE_SEC_DEFAULT = 30;

struct ExanicMdConfigData {
    std::string device;
    std::string insts;
    std::string shfe2ps_ip_a;
    std::string shfe2ps_ip_b;
    std::string shfe4ps_ip_a;
    std::string shfe4ps_ip_b;
    std::string ine2ps_ip_b;
    std::string ine2ps_ip_a;
    std::string ine4ps_ip_b;
    std::string ine4ps_ip_a;
    std::vector<std::string> listen_insts;
    uint32_t total_listen_cnt;
    int16_t shfe2ps_topic_id;
    int16_t shfe4ps_topic_id;
    int16_t ine2ps_topic_id;
    int16_t ine4ps_topic_id;
    uint16_t md2ps_snap_port;
    uint16_t md4ps_snap_port;
    int16_t cpucore;
    int16_t snapshot_cpucore;  // CPU of both snapshot threads; -1: they inherit the driver's binding
    int16_t timeout_cnt;
    int8_t recvall;
    int8_t options;
    int8_t split_all_field;
    bool shield_price_check;
    bool shfe2ps;
    bool shfe4ps;
    bool ine2ps;
    bool ine4ps;
    int32_t live_silence_sec;  // key live_silence_sec; values below 1 are replaced by the default

    ExanicMdConfigData()
        : total_listen_cnt(0),
          shfe2ps_topic_id(0),
          shfe4ps_topic_id(0),
          ine2ps_topic_id(0),
          ine4ps_topic_id(0),
          md2ps_snap_port(0),
          md4ps_snap_port(0),
          cpucore(0),
          snapshot_cpucore(-1),
          timeout_cnt(0),
          recvall(0),
          options(0),
          split_all_field(0),
          shield_price_check(false),
          shfe2ps(false),
          shfe4ps(false),
          ine2ps(false),
          ine4ps(false),
          live_silence_sec(LIVE_SILENCE_SEC_DEFAULT) {}
};
