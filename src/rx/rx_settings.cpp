// Settings of the receiver control, with the receiver's reaction to each change: tuning,
// filters, gain, the regulator, sound, video, DAC, IQ correction, the LNB and the update rate.
#include "rx/rx_settings.h"

#include <cstring>

#include "core/log.h"
#include "core/mem.h"
#include "rx/filter.h"
#include "rx/lnb.h"
#include "rx/receiver.h"
#include "rx/receiver_sinks.h"
#include "rx/regulator.h"
#include "rx/sound.h"
#include "rx/tune.h"
#include "rx/tuner.h"
#include "rx/video.h"

namespace {

// Holds the table that ties the receiver settings to their defaults, limits, positions in the
// file, REST interface and memories, and to the function that runs after a change. The small
// functions before it combine calls into the filter, sound, video and regulator code in a fixed
// order; they take no argument, so the new value has to be in the configuration before they run.
// For loading, rx_migrate adapts older files and rx_correct resets or rescales values in the
// document. rx_settings and rx_settings_on_load hand out the table and these two functions.
constexpr const char* FILTER_CHOICES[] = {"33", "27", "26", "25", "24", "23", "22", "21", "20", "19", "18", "17", "16",
                                          "15", "14", "13", "12", "11", "10", "9",  "8",  "7",  "6",  "5",  "4"};
// Pairs the key inside a stored LNB entry with its name in the REST interface, so "lo" appears
// there as "loMhz". The left names must stay equal to the keys that lnb_list_validate expects,
// such as "boven".
constexpr SettingMember LNB_MEMBERS[] = {{"id", "id"}, {"naam", "name"}, {"lo", "loMhz"}, {"boven", "above"}};

// Filters of older firmware below 4 MHz are gone; they become the narrowest left.
JsonPtr filter_validate(const cJSON* value)
{
    // The value must be a JSON string: for other types valuestring is null, and strcmp may not be
    // given that.
    const char* s = value->valuestring;
    // The whole text is compared, so "3" becomes "4" while "33" stays. After a replacement the
    // loop runs on without effect, because "4" is not among the old names.
    for (const char* old : {"1", "2", "3", "f03", "f04"})
        if (strcmp(s, old) == 0)
            s = "4";
    // A new string is returned in each case, also when nothing changed, and the caller owns it.
    // Text outside the choices passes through here unaltered.
    return JsonPtr(cJSON_CreateString(s));
}

// Choosing a filter passes true; a change of the filter path, the modulation switch and the
// complete apply sequence pass false. Keep the two wrappers apart when adding a setting that
// affects the filters.
void filter_chosen() { filter_apply(true); }
void filter_path_changed() { filter_apply(false); }

void regulator_switched()
{
    // The setting already holds its new value here. Only switching on restarts the sync, and it
    // does so before register 72 receives the enable bit; switching off goes straight to the
    // register.
    if (cfg_bool(KEY_MS))
        sync_restart();
    ms_config_apply();
}

void regulator_config_changed()
{
    // Rewrites register 72 as a whole from the settings, so one function serves every field in it
    // and no field can keep an old value.
    ms_config_apply();
    // Some settings that use this reaction, such as KEY_MS_OSD and KEY_VBW, are not read by
    // ms_config_apply; for them this call is the part that matters.
    display_flags_stale();
}

void sound_changed()
{
    // Sound first, then mute, the same order as in receiver_apply_all and modulation_changed.
    sound_apply();
    mute_apply();
}

void video_changed()
{
    video_config_write_now(); // before the noise reduction's registers
    // Goes through the registered picture sink; without one, only the video configuration is
    // written.
    tnr_config_apply();
}

void lnb_changed()
{
    // An LNB with its LO above the signal inverts the IF spectrum, so another active LNB, or an
    // edit of its entry, can change what the video configuration must hold. It is marked stale
    // here, not written at once as in video_changed.
    video_config_stale();
    // This tests whether AFC is running, not whether the setting is on, so a stopped AFC is not
    // started by an LNB change.
    if (afc_state().active)
        afc_start();
    // Logs only when the description of the active LNB changed, so editing another entry of the
    // list adds no line.
    lnb_log();
}

// Each width here also occurs in FILTER_CHOICES; keep it so when adding one.
constexpr const char* VANG_BW_CHOICES[] = {"12", "18", "27"};
// These texts are gain mode names of the Linux AD9361 driver, so their spelling, underscore
// included, matters.
constexpr const char* AGC_CHOICES[] = {"slow_attack", "fast_attack", "manual"};
constexpr const char* SND_CHOICES[] = {"nicam", "auto", "fm"};
// Deviation in kHz. The list below has the same numbers but means microseconds of de-emphasis, so
// the two are kept separate and can grow apart.
constexpr const char* FM_DEV_CHOICES[] = {"50", "75"};
constexpr const char* FM_TAU_CHOICES[] = {"50", "75"};
constexpr const char* MOD_CHOICES[] = {"fm", "am"};
// Widths in MHz, kept as text like the other choices; viziziruv_switched puts this text directly
// into its notice.
constexpr const char* VBW_CHOICES[] = {"5", "3", "2"};
// The default, "56", is the widest of the three. A change runs the complete filter path again
// through filter_path_changed.
constexpr const char* ANA_BW_CHOICES[] = {"30", "40", "56"};

// Defaults are JSON text, so a string default carries its own quotes and has to occur in its
// choices. Positions are unique per column and independent of row order: KEY_RF_IN stands near the
// end but has rest_pos 2. Designated initializers must follow the member order of SettingDesc.
// Limits match the hardware fields: gain 0.02 x 64 rounds to 1 and 3.98 x 64 to 255, the ends of
// the field in register 72. The DAC phases have no limits because dac_apply masks them. Rows
// without apply, such as KEY_VANG, cause no immediate reaction.
constexpr SettingDesc SETTINGS[] = {
    {.key = KEY_F, .file_pos = 0, .dflt = "1252.0", .min = 70, .max = 6000, .rest_section = "tuner",
     .rest_name = "sdrFrequencyMhz", .rest_pos = 0, .memory_pos = 1, .apply = tune_stored_f},
    {.key = KEY_FIJN, .file_pos = 1, .dflt = "0", .min = -3000, .max = 3000, .rest_section = "tuner",
     .rest_name = "fineKhz", .rest_pos = 1, .memory_pos = 18, .apply = fine_apply},
    {.key = KEY_FILTER, .file_pos = 2, .dflt = R"("27")", .choices = FILTER_CHOICES,
     .validate = filter_validate, .rest_section = "tuner", .rest_name = "filterMhz", .rest_pos = 3,
     .memory_pos = 2, .apply = filter_chosen},
    {.key = KEY_AUTO, .file_pos = 3, .dflt = "true", .rest_section = "tuner", .rest_name = "automagic",
     .rest_pos = 4, .memory_pos = 3, .apply = viziziruv_switched},
    {.key = KEY_VANG, .file_pos = 4, .dflt = "true", .rest_section = "tuner", .rest_name = "seekFilter",
     .rest_pos = 5, .memory_pos = 4},
    {.key = KEY_FIND_AUTO, .file_pos = 5, .dflt = "false", .rest_section = "tuner", .rest_name = "autoFind",
     .rest_pos = 6},
    {.key = KEY_VANG_BW, .file_pos = 6, .dflt = R"("18")", .choices = VANG_BW_CHOICES, .rest_section = "tuner",
     .rest_name = "seekFilterMhz", .rest_pos = 7, .memory_pos = 5},
    {.key = KEY_AGC, .file_pos = 7, .dflt = R"("slow_attack")", .choices = AGC_CHOICES,
     .rest_section = "tuner", .rest_name = "gainMode", .rest_pos = 8, .memory_pos = 6, .apply = gain_apply},
    {.key = KEY_GAIN, .file_pos = 8, .dflt = "30", .min = 0, .max = 71, .rest_section = "tuner",
     .rest_name = "gainDb", .rest_pos = 9, .memory_pos = 7, .apply = gain_apply},
    {.key = KEY_AFC, .file_pos = 9, .dflt = "false", .rest_section = "tuner", .rest_name = "afc",
     .rest_pos = 10, .memory_pos = 8, .apply = afc_changed},
    {.key = KEY_MS, .file_pos = 14, .dflt = "true", .rest_section = "magicsync", .rest_name = "enabled",
     .rest_pos = 43, .apply = regulator_switched},
    {.key = KEY_MS_OSD, .file_pos = 15, .dflt = "false", .rest_section = "magicsync", .rest_name = "osd",
     .rest_pos = 44, .apply = regulator_config_changed},
    {.key = KEY_OSD_AUTO, .file_pos = 16, .dflt = "false", .rest_section = "magicsync", .rest_name = "osdAuto",
     .rest_pos = 45, .apply = display_flags_stale},
    {.key = KEY_OSD_U1, .file_pos = 17, .dflt = "false", .rest_section = "magicsync", .rest_name = "osdLine1",
     .rest_pos = 46, .apply = display_flags_stale},
    {.key = KEY_MS_NOBURST, .file_pos = 21, .dflt = "false", .rest_section = "magicsync",
     .rest_name = "noBurst", .rest_pos = 50, .apply = regulator_config_changed},
    {.key = KEY_MS_LIMIT, .file_pos = 22, .dflt = "true", .apply = regulator_config_changed},
    {.key = KEY_MS_SYNC, .file_pos = 23, .dflt = "37", .min = 10, .max = 80, .rest_section = "magicsync",
     .rest_name = "syncDepth", .rest_pos = 51, .apply = regulator_config_changed},
    {.key = KEY_MS_GAINFIX, .file_pos = 24, .dflt = "false", .rest_section = "magicsync",
     .rest_name = "fixedGain", .rest_pos = 52, .apply = regulator_config_changed},
    {.key = KEY_MS_GAIN, .file_pos = 25, .dflt = "1.0", .min = 0.02, .max = 3.98, .rest_section = "magicsync",
     .rest_name = "gain", .rest_pos = 53, .apply = regulator_config_changed},
    {.key = KEY_MS_CONT_OFF, .file_pos = 26, .dflt = "false", .rest_section = "magicsync",
     .rest_name = "testPictureOff", .rest_pos = 54, .apply = regulator_config_changed},
    {.key = KEY_MS_MASK_OFF, .file_pos = 27, .dflt = "false", .rest_section = "magicsync",
     .rest_name = "testVMaskOff", .rest_pos = 55, .apply = regulator_config_changed},
    {.key = KEY_SND, .file_pos = 28, .dflt = R"("auto")", .choices = SND_CHOICES, .rest_section = "audio",
     .rest_name = "source", .rest_pos = 56, .memory_pos = 12, .apply = sound_changed},
    {.key = KEY_NC585, .file_pos = 29, .dflt = "false", .rest_section = "audio", .rest_name = "nicam585",
     .rest_pos = 57, .memory_pos = 13, .apply = sound_changed},
    {.key = KEY_F1, .file_pos = 30, .dflt = "7.02", .min = 5.5, .max = 10, .rest_section = "audio",
     .rest_name = "fmLeftMhz", .rest_pos = 58, .memory_pos = 14, .apply = sound_changed},
    {.key = KEY_F2, .file_pos = 31, .dflt = "7.2", .min = 5.5, .max = 10, .rest_section = "audio",
     .rest_name = "fmRightMhz", .rest_pos = 59, .memory_pos = 15, .apply = sound_changed},
    {.key = KEY_FM_DEV, .file_pos = 32, .dflt = R"("50")", .choices = FM_DEV_CHOICES, .rest_section = "audio",
     .rest_name = "fmDeviationKhz", .rest_pos = 60, .apply = sound_changed},
    {.key = KEY_FM_TAU, .file_pos = 33, .dflt = R"("50")", .choices = FM_TAU_CHOICES, .rest_section = "audio",
     .rest_name = "fmDeemphasisUs", .rest_pos = 61, .apply = sound_changed},
    {.key = KEY_VOL_NC, .file_pos = 34, .dflt = "0", .min = -24, .max = 12, .rest_section = "audio",
     .rest_name = "nicamVolumeDb", .rest_pos = 62, .apply = sound_changed},
    {.key = KEY_VOL_FM, .file_pos = 35, .dflt = "0", .min = -24, .max = 12, .rest_section = "audio",
     .rest_name = "fmVolumeDb", .rest_pos = 63, .apply = sound_changed},
    {.key = KEY_NC_MIRROR, .file_pos = 36, .dflt = "false", .rest_section = "audio",
     .rest_name = "nicamMirror", .rest_pos = 64, .apply = sound_changed},
    {.key = KEY_NC_TEST, .file_pos = 37, .dflt = "false", .rest_section = "audio", .rest_name = "nicamTest",
     .rest_pos = 65, .apply = sound_changed},
    {.key = KEY_BACK_HOLD, .file_pos = 38, .dflt = "1000", .min = 10, .max = 2550, .rest_section = "audio",
     .rest_name = "fallbackHoldMs", .rest_pos = 66, .apply = sound_changed},
    {.key = KEY_BACK_ERR, .file_pos = 39, .dflt = "10050", .min = 0, .max = 10050, .rest_section = "audio",
     .rest_name = "fallbackBitErrors", .rest_pos = 67, .apply = sound_changed},
    {.key = KEY_MOD, .file_pos = 40, .dflt = R"("fm")", .choices = MOD_CHOICES, .rest_section = "video",
     .rest_name = "modulation", .rest_pos = 15, .memory_pos = 19, .apply = modulation_changed},
    {.key = KEY_VBW, .file_pos = 41, .dflt = R"("5")", .choices = VBW_CHOICES, .rest_section = "video",
     .rest_name = "videoBandwidthMhz", .rest_pos = 16, .memory_pos = 20, .apply = regulator_config_changed},
    {.key = KEY_CLAMP, .file_pos = 42, .dflt = "true", .rest_section = "video", .rest_name = "clamping",
     .rest_pos = 17, .apply = video_changed},
    {.key = KEY_INV, .file_pos = 43, .dflt = "false", .rest_section = "video", .rest_name = "invert",
     .rest_pos = 19, .memory_pos = 16, .apply = video_changed},
    {.key = KEY_DEEMPH_OFF, .file_pos = 44, .dflt = "false", .rest_section = "video",
     .rest_name = "deemphasisOff", .rest_pos = 20, .memory_pos = 17, .apply = video_changed},
    {.key = KEY_DAC_FILT, .file_pos = 45, .dflt = "true", .rest_section = "video", .rest_name = "dacFilter",
     .rest_pos = 22, .apply = dac_apply},
    {.key = KEY_DAC_CINV, .file_pos = 46, .dflt = "false", .rest_section = "video",
     .rest_name = "dacClockInvert", .rest_pos = 23, .apply = dac_apply},
    {.key = KEY_DAC_PH, .file_pos = 47, .dflt = "0", .apply = dac_apply},
    {.key = KEY_DAC_LPH, .file_pos = 48, .dflt = "0", .apply = dac_apply},
    {.key = KEY_DAC_TEST, .file_pos = 49, .dflt = "0", .apply = dac_apply},
    {.key = KEY_COLORBAR, .file_pos = 50, .dflt = "false", .rest_section = "video", .rest_name = "testSignal",
     .rest_pos = 24, .apply = video_changed},
    {.key = KEY_CB_RAMP, .file_pos = 51, .dflt = "false", .rest_section = "video",
     .rest_name = "testSignalFull", .rest_pos = 25, .apply = video_changed},
    {.key = KEY_FPGA_FIR_OFF, .file_pos = 52, .dflt = "false", .rest_section = "ad936x",
     .rest_name = "fpgaFirOff", .rest_pos = 70, .apply = filter_path_changed},
    {.key = KEY_AD_FIR_OFF, .file_pos = 53, .dflt = "true", .rest_section = "ad936x",
     .rest_name = "ad936xFirOff", .rest_pos = 71, .apply = filter_path_changed},
    {.key = KEY_AD_FOLLOW, .file_pos = 54, .dflt = "false", .rest_section = "ad936x",
     .rest_name = "ad936xFirFollows", .rest_pos = 72, .apply = filter_path_changed},
    {.key = KEY_ANA_FOLLOW, .file_pos = 55, .dflt = "false", .rest_section = "ad936x",
     .rest_name = "analogFollows", .rest_pos = 73, .apply = filter_path_changed},
    {.key = KEY_ANA_BW, .file_pos = 56, .dflt = R"("56")", .choices = ANA_BW_CHOICES, .rest_section = "ad936x",
     .rest_name = "analogBandwidthMhz", .rest_pos = 74, .apply = filter_path_changed},
    {.key = KEY_RX_ISH, .file_pos = 57, .dflt = "0", .min = -8, .max = 7, .rest_section = "ad936x",
     .rest_name = "iShift", .rest_pos = 75, .apply = iq_apply},
    {.key = KEY_RX_QSH, .file_pos = 58, .dflt = "0", .min = -8, .max = 7, .rest_section = "ad936x",
     .rest_name = "qShift", .rest_pos = 76, .apply = iq_apply},
    {.key = KEY_RX_SWAP, .file_pos = 59, .dflt = "false", .rest_section = "ad936x", .rest_name = "swapIq",
     .rest_pos = 77, .apply = iq_apply},
    {.key = KEY_RX_NEGQ, .file_pos = 60, .dflt = "false", .rest_section = "ad936x", .rest_name = "negateQ",
     .rest_pos = 78, .apply = iq_apply},
    {.key = KEY_DC_VERTR, .file_pos = 88, .dflt = "76", .min = 0, .max = 2044, .apply = video_changed},
    {.key = KEY_DC_HALVE, .file_pos = 89, .dflt = "false", .apply = video_changed},
    {.key = KEY_DC_TEST, .file_pos = 90, .dflt = "false", .apply = video_changed},
    {.key = KEY_SQL, .file_pos = 94, .dflt = "true", .rest_section = "audio", .rest_name = "squelch",
     .rest_pos = 68, .apply = mute_apply},
    {.key = KEY_SQL_SN, .file_pos = 95, .dflt = "0", .min = 0, .max = 30, .rest_section = "audio",
     .rest_name = "squelchSnrDb", .rest_pos = 69, .apply = mute_apply},
    {.key = KEY_RF_IN, .file_pos = 96, .dflt = "1", .min = 1, .max = 2, .rest_section = "tuner",
     .rest_name = "rfInput", .rest_pos = 2, .memory_pos = 21, .apply = receiver_apply_all},
    {.key = KEY_LNBS, .file_pos = 97, .dflt = "[]", .validate = lnb_list_validate, .rest_section = "lnb",
     .rest_name = "lnbs", .rest_pos = 14, .members = LNB_MEMBERS, .apply = lnb_changed, .kept_on_reset = true},
    {.key = KEY_LNB, .file_pos = 98, .dflt = "0", .min = 0, .max = 999, .rest_section = "lnb",
     .rest_name = "activeLnbId", .rest_pos = 11, .memory_pos = 9, .apply = lnb_changed},
    {.key = KEY_POL, .file_pos = 99, .dflt = R"("V")", .rest_section = "lnb", .rest_name = "polarization",
     .rest_pos = 12, .memory_pos = 10, .apply = lnb_log},
    {.key = KEY_TONE, .file_pos = 100, .dflt = "false", .rest_section = "lnb", .rest_name = "tone22kHz",
     .rest_pos = 13, .memory_pos = 11, .apply = lnb_log},
    {.key = KEY_RATE, .file_pos = 104, .dflt = "50", .min = 15, .max = 200, .rest_section = "system/settings",
     .rest_name = "updateRate", .rest_pos = 89, .apply = status_rate_apply},
    {.key = KEY_OSD_V, .file_pos = 68, .dflt = "2"},
};

// Before V1.2.24 the first user line showed without the OSD switch: an older file with the
// line on turns the switch on, once.
void rx_migrate(cJSON* file)
{
    // Gives null for an absent key, which cJSON_IsTrue answers with false, so the tests below need
    // no separate check for missing settings.
    auto item = [&](const char* k) { return cJSON_GetObjectItemCaseSensitive(file, k); };
    // The file counts as older when it has no KEY_OSD_V. With the user line on and the switch off
    // or absent, the switch goes on; with the line off, nothing changes.
    if (!item(KEY_OSD_V) && cJSON_IsTrue(item(KEY_OSD_U1)) && !cJSON_IsTrue(item(KEY_MS_OSD))) {
        // Replacing works only on a key that exists, and adding does not look for one, so a plain
        // add could leave two entries with the same name. Both ways hand the new item to the file
        // object.
        if (item(KEY_MS_OSD))
            cJSON_ReplaceItemInObjectCaseSensitive(file, KEY_MS_OSD, cJSON_CreateTrue());
        else
            cJSON_AddTrueToObject(file, KEY_MS_OSD);
        log_info("OSD: eigen regels aan, OSD-schakelaar eenmalig aan (V1.2.24)");
    }
    // The marker is taken out whether or not the switch was changed; deleting a key that is absent
    // does nothing.
    cJSON_DeleteItemFromObjectCaseSensitive(file, KEY_OSD_V);
}

// The test signals are never on after a start; phases above 3 are of the older 0..11 scale.
void rx_correct(cJSON* doc, const cJSON*)
{
    // Replaced whatever was stored, so a test picture left on before a restart does not come back;
    // the 0 below does the same for the pattern bits of register 92.
    cfg_doc_replace(doc, KEY_COLORBAR, cJSON_CreateFalse());
    cfg_doc_replace(doc, KEY_DAC_TEST, cJSON_CreateNumber(0));
    for (const char* k : {KEY_DAC_PH, KEY_DAC_LPH}) {
        const cJSON* v = cJSON_GetObjectItemCaseSensitive(doc, k);
        // Values 4 to 11 become -4 to 3, for example 7 becomes -1 and 11 becomes 3. Subtracting 8
        // leaves the low three bits alone, and dac_apply uses only those, so the register field
        // keeps its phase. A converted value is no longer above 3, so a second pass does not shift
        // it again.
        if (cJSON_IsNumber(v) && v->valuedouble > 3)
            cfg_doc_replace(doc, k, cJSON_CreateNumber(v->valuedouble - 8));
    }
}

} // namespace

// The span refers to the constant table itself, which exists for the whole run, so callers may
// keep it.
std::span<const SettingDesc> rx_settings() { return SETTINGS; }
// The two work on different objects: migrate edits the settings file's object directly, while
// correct changes the document through cfg_doc_replace.
SettingsOnLoad rx_settings_on_load() { return {.migrate = rx_migrate, .correct = rx_correct}; }
