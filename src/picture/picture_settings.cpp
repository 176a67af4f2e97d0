// Settings of the picture pipeline: spectrum, preview, stream picture, scopes and the DAC
// noise reduction.
#include "picture/picture_settings.h"

#include <cstring>

#include "core/log.h"
#include "picture/noise.h"
#include "picture/preview.h"
#include "picture/stream_picture.h"
#include "picture/tnr_level.h"
#include "rx/receiver.h"

namespace {

// The preview and noise-reduction registers, then the video word that carries their flags.
void picture_settings_changed()
{
    picture_regs_apply();
    // Takes the flags after the register step above, so a setting that reaches both the registers
    // and the video word is handed on by one call from its table row.
    video_config_write_now();
}

// Preview settings that both the registers and a module's own state follow: the registers as
// for the others, then the module.
void frame_rate_or_filter_changed()
{
    picture_settings_changed();
    // `cif_fallback()` in the preview picks its noise-reduction slot from `fps25` in
    // `stream_picture_settings()`, so a change of "prev_fps" has to reach this module as well as
    // the registers.
    stream_picture_apply();
}

// Runs for "prev_tnr" only; "dac_tnr" has its own list of levels and goes through
// `picture_settings_changed()` alone. The registers are written before `tnr_level_apply()`, so
// `picture_regs_apply()` must not count on the level module already holding the new choice.
void noise_level_choice_changed()
{
    picture_settings_changed();
    tnr_level_apply();
}

void preview_switch_changed()
{
    picture_settings_changed();
    // Copies "prev" into the flag that `preview_tick()` tests. Without this call the tick would go
    // on with the old value; once it sees the switch off, it withdraws the capture threads'
    // preview request and sends nothing.
    preview_apply();
}

constexpr const char* SPEC_SRC_CHOICES[] = {"if", "bb"};
constexpr const char* ASPECT_CHOICES[] = {"auto", "4:3", "16:9"};
constexpr const char* PREV_TNR_CHOICES[] = {"uit", "licht", "middel", "sterk", "auto"};
constexpr const char* STREAM_SRC_CHOICES[] = {"video", "spectrum", "waveform", "vectorscope"};
// The size names in use today. `picture_migrate()` turns the older fraction names into these, so a
// name changed here must change there too.
constexpr const char* STREAM_RES_CHOICES[] = {"d1", "cif", "qcif"};
constexpr const char* STREAM_FMT_CHOICES[] = {"jpeg", "raw"};
constexpr const char* PREV_FMT_CHOICES[] = {"raw", "jpeg"};
constexpr const char* PREV_D1_CHOICES[] = {"weave", "bob"};
// "uit" and "auto" are special cases for `tnr_active()`, so these two spellings are more than
// labels.
constexpr const char* DAC_TNR_CHOICES[] = {"uit", "minimaal", "licht", "middel", "sterk", "extreem", "auto"};

// One row per stored key. `.dflt` is JSON text, which is why string defaults carry their own
// quotes, as in R"("auto")", and such a default has to be one of the row's `.choices`. Row order
// and `.file_pos` are independent: "beeld_v" stands last here but has position 67. Positions are
// unique, so a new row needs a free one. A row without `.apply` names no function to run on a
// change. Designated initialisers must follow the member order of `SettingDesc`.
constexpr SettingDesc SETTINGS[] = {
    {.key = KEY_SPEC, .file_pos = 10, .dflt = "true", .rest_section = "spectrum/settings",
     .rest_name = "enabled", .rest_pos = 79},
    {.key = KEY_SPEC_SRC, .file_pos = 11, .dflt = R"("if")", .choices = SPEC_SRC_CHOICES,
     .rest_section = "spectrum/settings", .rest_name = "source", .rest_pos = 80},
    {.key = KEY_ASPECT, .file_pos = 12, .dflt = R"("auto")", .choices = ASPECT_CHOICES,
     .rest_section = "video", .rest_name = "aspect", .rest_pos = 21},
    {.key = KEY_PREV_TNR, .file_pos = 13, .dflt = R"("uit")", .choices = PREV_TNR_CHOICES,
     .rest_section = "preview", .rest_name = "noiseFilter", .rest_pos = 38,
     .apply = noise_level_choice_changed},
    {.key = KEY_STREAM_SRC, .file_pos = 62, .dflt = R"("video")", .choices = STREAM_SRC_CHOICES,
     .rest_section = "stream", .rest_name = "source", .rest_pos = 88, .apply = stream_picture_apply},
    {.key = KEY_STREAM_RES, .file_pos = 65, .dflt = R"("d1")", .choices = STREAM_RES_CHOICES,
     .rest_section = "stream", .rest_name = "resolution", .rest_pos = 85, .apply = stream_picture_apply},
    {.key = KEY_STREAM_Q, .file_pos = 66, .dflt = "90", .min = 30, .max = 100, .rest_section = "stream",
     .rest_name = "quality", .rest_pos = 86, .apply = stream_picture_apply},
    {.key = KEY_STREAM_FMT, .file_pos = 69, .dflt = R"("raw")", .choices = STREAM_FMT_CHOICES,
     .rest_section = "stream", .rest_name = "format", .rest_pos = 87, .apply = stream_picture_apply},
    {.key = KEY_PREV, .file_pos = 70, .dflt = "true", .rest_section = "preview", .rest_name = "enabled",
     .rest_pos = 30, .apply = preview_switch_changed},
    {.key = KEY_PREV_FMT, .file_pos = 71, .dflt = R"("raw")", .choices = PREV_FMT_CHOICES,
     .rest_section = "preview", .rest_name = "format", .rest_pos = 31, .apply = picture_settings_changed},
    {.key = KEY_PREV_COMB, .file_pos = 72, .dflt = "true", .rest_section = "preview",
     .rest_name = "combFilter", .rest_pos = 32, .apply = picture_settings_changed},
    {.key = KEY_WFM_SRC, .file_pos = 73, .dflt = "false", .rest_section = "video", .rest_name = "scopeSource",
     .rest_pos = 18},
    {.key = KEY_WFM_MHZV, .file_pos = 74, .dflt = "9.8", .min = 1, .max = 40},
    {.key = KEY_PREV_RAW, .file_pos = 75, .dflt = "false", .rest_section = "preview",
     .rest_name = "rawComposite", .rest_pos = 33, .apply = picture_settings_changed},
    {.key = KEY_PREV_D1, .file_pos = 76, .dflt = R"("weave")", .choices = PREV_D1_CHOICES,
     .apply = picture_settings_changed},
    {.key = KEY_PREV_FPS, .file_pos = 77, .dflt = "25", .min = 25, .max = 50, .rest_section = "preview",
     .rest_name = "framesPerSecond", .rest_pos = 34, .apply = frame_rate_or_filter_changed},
    {.key = KEY_PREV_Q, .file_pos = 78, .dflt = "75", .min = 30, .max = 100, .rest_section = "preview",
     .rest_name = "jpegQuality", .rest_pos = 35, .apply = picture_settings_changed},
    {.key = KEY_PREV_SAT, .file_pos = 79, .dflt = "100", .min = 0, .max = 200, .rest_section = "preview",
     .rest_name = "saturationPercent", .rest_pos = 36, .apply = picture_settings_changed},
    {.key = KEY_PREV_HUE, .file_pos = 80, .dflt = "0", .min = -180, .max = 180, .rest_section = "preview",
     .rest_name = "hueDegrees", .rest_pos = 37, .apply = picture_settings_changed},
    {.key = KEY_PREV_SHARP, .file_pos = 81, .dflt = "0", .min = 0, .max = 5, .rest_section = "preview",
     .rest_name = "sharpness", .rest_pos = 42, .apply = picture_settings_changed},
    {.key = KEY_PREV_CFILT, .file_pos = 82, .dflt = "true", .rest_section = "preview",
     .rest_name = "chromaLineFilter", .rest_pos = 39, .apply = frame_rate_or_filter_changed},
    {.key = KEY_PREV_3D, .file_pos = 83, .dflt = "false", .rest_section = "preview",
     .rest_name = "combFilter3d", .rest_pos = 40, .apply = picture_settings_changed},
    {.key = KEY_PREV_3D_T, .file_pos = 84, .dflt = "6", .min = 2, .max = 40, .rest_section = "preview",
     .rest_name = "motionThreshold3d", .rest_pos = 41, .apply = picture_settings_changed},
    {.key = KEY_DAC_TNR, .file_pos = 85, .dflt = R"("auto")", .choices = DAC_TNR_CHOICES,
     .rest_section = "video", .rest_name = "noiseFilter", .rest_pos = 26, .apply = picture_settings_changed},
    {.key = KEY_DAC_TNR_SPLIT, .file_pos = 86, .dflt = "false", .rest_section = "video",
     .rest_name = "noiseFilterSplit", .rest_pos = 27, .apply = picture_settings_changed},
    {.key = KEY_DAC_TNR_LVL, .file_pos = 87, .dflt = "true", .rest_section = "video",
     .rest_name = "noiseFilterLevel", .rest_pos = 28, .apply = picture_settings_changed},
    {.key = KEY_DAC_TNR_CONTRAST, .file_pos = 91, .dflt = "70", .min = 0, .max = 100, .rest_section = "video",
     .rest_name = "noiseFilterContrast", .rest_pos = 29, .apply = picture_settings_changed},
    {.key = KEY_DAC_TNR_SPIKE, .file_pos = 92, .dflt = "true", .apply = picture_settings_changed},
    {.key = KEY_DAC_TNR_KLEUR, .file_pos = 93, .dflt = "true", .apply = picture_settings_changed},
    {.key = KEY_BEELD_V, .file_pos = 67, .dflt = "2"},
};

// A file of the first format with the old stream defaults takes today's; the fraction
// sizes of the second become names, and those above CIF D1.
void picture_migrate(cJSON* file)
{
    // Gives null for a missing key. The cJSON type checks accept null and answer false, so the
    // results can be tested below without a separate null check.
    auto item = [&](const char* k) { return cJSON_GetObjectItemCaseSensitive(file, k); };
    if (!item(KEY_BEELD_V)) {
        const cJSON* res = item(KEY_STREAM_RES);
        const cJSON* q = item(KEY_STREAM_Q);
        const cJSON* fmt = item(KEY_STREAM_FMT);
        // A missing key counts as the old default, and so does a quality that is not a number; a
        // size or format of another type does not.
        bool res_old = !res || (cJSON_IsString(res) && strcmp(res->valuestring, "1_4") == 0);
        bool q_old = !q || !cJSON_IsNumber(q) || q->valuedouble == 75;
        bool fmt_old = !fmt || (cJSON_IsString(fmt) && strcmp(fmt->valuestring, "jpeg") == 0);
        // All three must still be at the old defaults, otherwise the user's choice stays whole.
        // With "1_4", 75 and "jpeg" the three keys go; with "1_4", 80 and "jpeg" nothing is
        // removed, and the size becomes "cif" further down.
        if (res_old && q_old && fmt_old) {
            cJSON_DeleteItemFromObjectCaseSensitive(file, KEY_STREAM_RES);
            cJSON_DeleteItemFromObjectCaseSensitive(file, KEY_STREAM_Q);
            cJSON_DeleteItemFromObjectCaseSensitive(file, KEY_STREAM_FMT);
            log_info("beeld: pagina en stroom samen, standaard JPEG D1 kwaliteit 90");
        }
    }
    // Looked up after the removal above, which frees the items: `res` is then null and both size
    // steps below are skipped.
    const cJSON* bv = item(KEY_BEELD_V);
    cJSON* res = item(KEY_STREAM_RES);
    // A missing or non-numeric version counts as older than 2.
    if ((!cJSON_IsNumber(bv) || bv->valuedouble < 2) && cJSON_IsString(res)) {
        // "1_2" takes two steps: here it becomes "2_3", then the next block makes that "d1". "1_8"
        // and "1_16" both end at the smallest size.
        static const char* const renames[][2] = {
            {"1_2", "2_3"}, {"1_4", "cif"}, {"1_8", "qcif"}, {"1_16", "qcif"}};
        for (auto& r : renames)
            if (strcmp(res->valuestring, r[0]) == 0) {
                log_info("beeld: stand %s wordt %s", r[0], r[1]);
                cJSON_SetValuestring(res, r[1]);
                break;
            }
    }
    res = item(KEY_STREAM_RES);
    // Runs whatever the version, so a "3_4" or "2_3" in a version 2 file is converted as well.
    if (cJSON_IsString(res) && (strcmp(res->valuestring, "3_4") == 0 || strcmp(res->valuestring, "2_3") == 0 ||
                                strcmp(res->valuestring, "1_2") == 0)) {
        // Logged before the change, because setting the new value overwrites the old name.
        log_info("beeld: stand %s wordt d1", res->valuestring);
        cJSON_SetValuestring(res, "d1");
    }
    // Last, since both version tests above need the key. With it gone, the file cannot supply a
    // version of its own.
    cJSON_DeleteItemFromObjectCaseSensitive(file, KEY_BEELD_V);
}

} // namespace

// The span points into the constant table, so it stays valid for the whole run and the caller owns
// nothing.
std::span<const SettingDesc> picture_settings() { return SETTINGS; }

// Unlike the handlers of single settings, this does not itself call `picture_regs_apply()` or
// `video_config_write_now()`.
void picture_settings_apply()
{
    tnr_level_apply();
    stream_picture_apply();
    preview_apply();
}

// The migration edits the parsed document in place, so it has to run before the values are taken
// from it.
SettingsOnLoad picture_settings_on_load() { return {.migrate = picture_migrate}; }
