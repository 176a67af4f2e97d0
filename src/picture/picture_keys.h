// The stored keys of the settings of the picture pipeline, each declared once beside its
// descriptor in picture_settings.cpp: every read and write names the constant.
#pragma once

inline constexpr char KEY_SPEC[] = "spec";
inline constexpr char KEY_SPEC_SRC[] = "spec_src";
inline constexpr char KEY_ASPECT[] = "aspect";
inline constexpr char KEY_PREV_TNR[] = "prev_tnr";
inline constexpr char KEY_STREAM_SRC[] = "stream_src";
inline constexpr char KEY_STREAM_RES[] = "stream_res";
inline constexpr char KEY_STREAM_Q[] = "stream_q";
inline constexpr char KEY_STREAM_FMT[] = "stream_fmt";
inline constexpr char KEY_PREV[] = "prev";
inline constexpr char KEY_PREV_FMT[] = "prev_fmt";
inline constexpr char KEY_PREV_COMB[] = "prev_comb";
inline constexpr char KEY_WFM_SRC[] = "wfm_src";
inline constexpr char KEY_WFM_MHZV[] = "wfm_mhzv";
inline constexpr char KEY_PREV_RAW[] = "prev_raw";
inline constexpr char KEY_PREV_D1[] = "prev_d1";
inline constexpr char KEY_PREV_FPS[] = "prev_fps";
inline constexpr char KEY_PREV_Q[] = "prev_q";
inline constexpr char KEY_PREV_SAT[] = "prev_sat";
inline constexpr char KEY_PREV_HUE[] = "prev_hue";
inline constexpr char KEY_PREV_SHARP[] = "prev_sharp";
inline constexpr char KEY_PREV_CFILT[] = "prev_cfilt";
inline constexpr char KEY_PREV_3D[] = "prev_3d";
inline constexpr char KEY_PREV_3D_T[] = "prev_3d_t";
inline constexpr char KEY_DAC_TNR[] = "dac_tnr";
inline constexpr char KEY_DAC_TNR_SPLIT[] = "dac_tnr_split";
inline constexpr char KEY_DAC_TNR_LVL[] = "dac_tnr_lvl";
inline constexpr char KEY_DAC_TNR_CONTRAST[] = "dac_tnr_contrast";
inline constexpr char KEY_DAC_TNR_SPIKE[] = "dac_tnr_spike";
inline constexpr char KEY_DAC_TNR_KLEUR[] = "dac_tnr_kleur";
// The file format of the picture settings: absent before the page and the stream shared one
// picture, below 2 while the sizes were fractions; never taken from a file.
inline constexpr char KEY_BEELD_V[] = "beeld_v";
