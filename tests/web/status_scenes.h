// A locked FM station with NICAM, an LNB above the signal and OSD lines that need
// escaping, as the status block and the settings show it: shared by the status tests.
#pragma once
#include "core/cfg.h"
#include "core/json.h"
#include "hw/board.h"
#include "hw/regmap.h"
#include "web/osd_text.h"

inline void locked_fm_station_registers()
{
    cfg_merge(JsonPtr(cJSON_Parse(R"({"lnbs":[{"id":3,"naam":"Ku","lo":9750,"boven":true}],"lnb":3})")).get());
    osd_set_expanded("PI4BGP \"23 cm\"", "tab\there\\ \x01 \xc3\xa9");
    reg_write(reg::ST_LOCK, 0xD6C00000u);
    reg_write(reg::ST_TIMING, (3u << 29) | (1u << 28) | (2u << 24) | 0x0123);
    reg_write(reg::ST_VIDEO_SN, (16u << 16) | 1000);
    reg_write(reg::ST_SEARCH, reg::ST_SEARCH_VLOCK);
    reg_write(reg::ST_CN, 0x80000000u | (27u << 24));
    reg_write(reg::ST_NICAM, 0xC0000000u | (12u << 25) | (200u << 17) | (5u << 6) | 0x0C);
    reg_write(reg::ST_NICAM_NAME1, 0x50493442);
    reg_write(reg::ST_NICAM_NAME2, 0x47502020);
    reg_write(reg::ST_NOISE_L, 187);
    reg_write(reg::ST_NOISE_R, 704);
    reg_write(reg::ST_FM_CARRIERS, 4000u << 16 | 3900u);
    reg_write(reg::ST_METER_NICAM, 12000u << 16 | 9000u);
}
