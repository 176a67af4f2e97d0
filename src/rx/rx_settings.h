// Settings of the receiver control, with the receiver's reaction to each change: tuning,
// filters, gain, the regulator, sound, video, DAC, IQ correction, the LNB and the update rate.
#pragma once
#include <span>

#include "core/cfg.h"

std::span<const SettingDesc> rx_settings();
// The load's steps of this table: the OSD switch of older files, and the test and phase
// values corrected at every start.
SettingsOnLoad rx_settings_on_load();

// The stored keys of this table, for every read and write of them outside it.
inline constexpr char KEY_F[] = "f";
inline constexpr char KEY_FIJN[] = "fijn";
inline constexpr char KEY_FILTER[] = "filter";
inline constexpr char KEY_AUTO[] = "auto";
inline constexpr char KEY_VANG[] = "vang";
inline constexpr char KEY_FIND_AUTO[] = "find_auto";
inline constexpr char KEY_VANG_BW[] = "vang_bw";
inline constexpr char KEY_AGC[] = "agc";
inline constexpr char KEY_GAIN[] = "gain";
inline constexpr char KEY_AFC[] = "afc";
inline constexpr char KEY_MS[] = "ms";
inline constexpr char KEY_MS_OSD[] = "ms_osd";
inline constexpr char KEY_OSD_AUTO[] = "osd_auto";
inline constexpr char KEY_OSD_U1[] = "osd_u1";
inline constexpr char KEY_MS_NOBURST[] = "ms_noburst";
inline constexpr char KEY_MS_LIMIT[] = "ms_limit";
inline constexpr char KEY_MS_SYNC[] = "ms_sync";
inline constexpr char KEY_MS_GAINFIX[] = "ms_gainfix";
inline constexpr char KEY_MS_GAIN[] = "ms_gain";
inline constexpr char KEY_MS_CONT_OFF[] = "ms_cont_off";
inline constexpr char KEY_MS_MASK_OFF[] = "ms_mask_off";
inline constexpr char KEY_SND[] = "snd";
inline constexpr char KEY_NC585[] = "nc585";
inline constexpr char KEY_F1[] = "f1";
inline constexpr char KEY_F2[] = "f2";
inline constexpr char KEY_FM_DEV[] = "fm_dev";
inline constexpr char KEY_FM_TAU[] = "fm_tau";
inline constexpr char KEY_VOL_NC[] = "vol_nc";
inline constexpr char KEY_VOL_FM[] = "vol_fm";
inline constexpr char KEY_NC_MIRROR[] = "nc_mirror";
inline constexpr char KEY_NC_TEST[] = "nc_test";
inline constexpr char KEY_BACK_HOLD[] = "back_hold";
inline constexpr char KEY_BACK_ERR[] = "back_err";
inline constexpr char KEY_MOD[] = "mod";
inline constexpr char KEY_VBW[] = "vbw";
inline constexpr char KEY_CLAMP[] = "clamp";
inline constexpr char KEY_INV[] = "inv";
inline constexpr char KEY_DEEMPH_OFF[] = "deemph_off";
inline constexpr char KEY_DAC_FILT[] = "dac_filt";
inline constexpr char KEY_DAC_CINV[] = "dac_cinv";
inline constexpr char KEY_DAC_PH[] = "dac_ph";
inline constexpr char KEY_DAC_LPH[] = "dac_lph";
inline constexpr char KEY_DAC_TEST[] = "dac_test";
inline constexpr char KEY_COLORBAR[] = "colorbar";
inline constexpr char KEY_CB_RAMP[] = "cb_ramp";
inline constexpr char KEY_FPGA_FIR_OFF[] = "fpga_fir_off";
inline constexpr char KEY_AD_FIR_OFF[] = "ad_fir_off";
inline constexpr char KEY_AD_FOLLOW[] = "ad_follow";
inline constexpr char KEY_ANA_FOLLOW[] = "ana_follow";
inline constexpr char KEY_ANA_BW[] = "ana_bw";
inline constexpr char KEY_RX_ISH[] = "rx_ish";
inline constexpr char KEY_RX_QSH[] = "rx_qsh";
inline constexpr char KEY_RX_SWAP[] = "rx_swap";
inline constexpr char KEY_RX_NEGQ[] = "rx_negq";
inline constexpr char KEY_DC_VERTR[] = "dc_vertr";
inline constexpr char KEY_DC_HALVE[] = "dc_halve";
inline constexpr char KEY_DC_TEST[] = "dc_test";
inline constexpr char KEY_SQL[] = "sql";
inline constexpr char KEY_SQL_SN[] = "sql_sn";
inline constexpr char KEY_RF_IN[] = "rf_in";
inline constexpr char KEY_LNBS[] = "lnbs";
inline constexpr char KEY_LNB[] = "lnb";
inline constexpr char KEY_POL[] = "pol";
inline constexpr char KEY_TONE[] = "tone";
inline constexpr char KEY_RATE[] = "rate";
// The file format of the OSD settings: absent before the user lines had a switch of their
// own (V1.2.24); never taken from a file.
inline constexpr char KEY_OSD_V[] = "osd_v";
