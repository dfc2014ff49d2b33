/*
 * Supplies the interface's words in five languages and reads the system's language code from the
 * environment. Most texts sit in one table with a column per language, and choosing a language
 * copies that column into a struct through pointers to its fields; a second, smaller set is
 * written out per language in a switch. Compile-time checks tie the table to the struct, so a text
 * added to only one of them stops the build. A last function gathers both sets into one list, from
 * which the interface font learns the characters it must hold. The texts are views of string
 * literals, so they stay valid for the life of the process.
 */
#include "chrome/localization.hpp"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "paint_core/utf8.hpp"

namespace zorvel {
namespace {

// The number of columns in a row. A language's numeric value is used directly as its column, so a
// new language needs a column at that position in each row as well as a higher count.
constexpr std::size_t LANGUAGE_COUNT = 5;
// Has to change together with the rows of TEXTS. A row too many does not compile; a row too few
// leaves a value-initialised one with empty texts, which no_empty_text() rejects.
constexpr std::size_t TEXT_COUNT = 78;

// One row per key, in table order; columns in Language order:
// Korean, English, Japanese, SimplifiedChinese, TraditionalChinese.
struct TextRow {
  // A pointer to a member rather than a position: for_language writes through it and every_text
  // reads through it, so rows need not follow the order in which the struct declares its fields.
  std::string_view InterfaceTexts::*field;
  std::array<std::string_view, LANGUAGE_COUNT> text;
};

// Texts may be pieces of a sentence, and their spacing is part of them: the English
// picker_selected starts with a space because words go before it, while the Japanese one starts
// with a particle that attaches directly. Trimming or tidying such a text would change the joined
// sentence.
constexpr std::array<TextRow, TEXT_COUNT> TEXTS = {{
    {&InterfaceTexts::app_name, {"Zorvel", "Zorvel", "Zorvel", "Zorvel", "Zorvel"}},
    {&InterfaceTexts::file, {"파일", "File", "ファイル", "文件", "檔案"}},
    {&InterfaceTexts::edit, {"편집", "Edit", "編集", "编辑", "編輯"}},
    {&InterfaceTexts::home, {"홈", "Home", "ホーム", "主页", "常用"}},
    {&InterfaceTexts::view, {"보기", "View", "表示", "查看", "檢視"}},
    {&InterfaceTexts::about, {"About", "About", "About", "About", "About"}},
    {&InterfaceTexts::clipboard, {"클립보드", "Clipboard", "クリップボード", "剪贴板", "剪貼簿"}},
    {&InterfaceTexts::image, {"이미지", "Image", "画像", "图像", "影像"}},
    {&InterfaceTexts::tools, {"도구", "Tools", "ツール", "工具", "工具"}},
    {&InterfaceTexts::shapes, {"도형", "Shapes", "図形", "形状", "圖形"}},
    {&InterfaceTexts::size, {"굵기", "Size", "太さ", "粗细", "粗細"}},
    {&InterfaceTexts::colors, {"색", "Colors", "色", "颜色", "色彩"}},
    {&InterfaceTexts::new_, {"새로 만들기", "New", "新規", "新建", "新增"}},
    {&InterfaceTexts::open, {"열기", "Open", "開く", "打开", "開啟"}},
    {&InterfaceTexts::save, {"저장", "Save", "保存", "保存", "儲存"}},
    {&InterfaceTexts::save_as, {"다른 이름 저장", "Save as", "名前を付けて保存", "另存为", "另存新檔"}},
    {&InterfaceTexts::undo, {"실행 취소", "Undo", "元に戻す", "撤销", "復原"}},
    {&InterfaceTexts::redo, {"다시 실행", "Redo", "やり直し", "重做", "重做"}},
    {&InterfaceTexts::paste, {"붙여넣기", "Paste", "貼り付け", "粘贴", "貼上"}},
    {&InterfaceTexts::crop, {"자르기", "Crop", "トリミング", "裁剪", "裁剪"}},
    {&InterfaceTexts::rotate, {"회전", "Rotate", "回転", "旋转", "旋轉"}},
    {&InterfaceTexts::copy_selection, {"선택 복사", "Copy sel", "選択をコピー", "复制选择", "複製選取"}},
    {&InterfaceTexts::cut_selection, {"선택 잘라내기", "Cut sel", "選択を切り取り", "剪切选择", "剪下選取"}},
    {&InterfaceTexts::paste_selection, {"선택 붙여넣기", "Paste sel", "選択を貼り付け", "粘贴选择", "貼上選取"}},
    {&InterfaceTexts::delete_, {"삭제", "Delete", "削除", "删除", "刪除"}},
    {&InterfaceTexts::size_decrease, {"굵기 -", "Size -", "太さ -", "粗细 -", "粗細 -"}},
    {&InterfaceTexts::size_increase, {"굵기 +", "Size +", "太さ +", "粗细 +", "粗細 +"}},
    {&InterfaceTexts::fill_shape, {"도형 채우기", "Fill shape", "図形を塗る", "填充形状", "填滿圖形"}},
    {&InterfaceTexts::apply, {"적용", "Apply", "適用", "应用", "套用"}},
    {&InterfaceTexts::cancel, {"취소", "Cancel", "キャンセル", "取消", "取消"}},
    {&InterfaceTexts::unsaved_changes,
     {"저장되지 않은 변경 사항", "Unsaved changes", "未保存の変更", "未保存的更改", "未儲存的變更"}},
    {&InterfaceTexts::save_before_closing,
     {"변경 내용을 저장하고 종료하시겠습니까?", "Save changes before closing?", "変更を保存して終了しますか?",
      "是否保存更改并退出?", "要儲存變更並結束嗎?"}},
    {&InterfaceTexts::save_and_close, {"저장하고 종료", "Save and close", "保存して終了", "保存并退出", "儲存並結束"}},
    {&InterfaceTexts::dont_save, {"저장 안 함", "Don't save", "保存しない", "不保存", "不要儲存"}},
    {&InterfaceTexts::dark_mode, {"다크모드", "Dark mode", "ダークモード", "深色模式", "深色模式"}},
    {&InterfaceTexts::light_mode, {"라이트모드", "Light mode", "ライトモード", "浅色模式", "淺色模式"}},
    {&InterfaceTexts::update, {"업데이트", "Update", "更新", "更新", "更新"}},
    {&InterfaceTexts::up_to_date, {"최신 버전", "Up to date", "最新です", "已是最新", "已是最新版本"}},
    {&InterfaceTexts::update_check_failed,
     {"업데이트 확인 실패", "Update check failed", "更新確認に失敗しました", "更新检查失败", "更新檢查失敗"}},
    {&InterfaceTexts::zoom_out, {"축소", "Zoom -", "縮小", "缩小", "縮小"}},
    {&InterfaceTexts::zoom_reset, {"100%", "100%", "100%", "100%", "100%"}},
    {&InterfaceTexts::zoom_in, {"확대", "Zoom +", "拡大", "放大", "放大"}},
    {&InterfaceTexts::pencil, {"연필", "Pencil", "鉛筆", "铅笔", "鉛筆"}},
    {&InterfaceTexts::eraser, {"지우개", "Eraser", "消しゴム", "橡皮擦", "橡皮擦"}},
    {&InterfaceTexts::fill, {"채우기", "Fill", "塗りつぶし", "填充", "填滿"}},
    {&InterfaceTexts::text, {"텍스트", "Text", "テキスト", "文本", "文字"}},
    {&InterfaceTexts::picker, {"색 선택", "Picker", "色の選択", "取色器", "色彩選擇"}},
    {&InterfaceTexts::magnifier, {"돋보기", "Zoom", "拡大鏡", "放大镜", "放大鏡"}},
    {&InterfaceTexts::select, {"선택", "Select", "選択", "选择", "選取"}},
    {&InterfaceTexts::line, {"선", "Line", "線", "线条", "線條"}},
    {&InterfaceTexts::arrow, {"화살표", "Arrow", "矢印", "箭头", "箭頭"}},
    {&InterfaceTexts::rect, {"사각형", "Rect", "四角形", "矩形", "矩形"}},
    {&InterfaceTexts::oval, {"원", "Oval", "円", "椭圆", "橢圓"}},
    {&InterfaceTexts::color_1, {"색 1", "Color 1", "色 1", "颜色 1", "色彩 1"}},
    {&InterfaceTexts::color_2, {"색 2", "Color 2", "色 2", "颜色 2", "色彩 2"}},
    {&InterfaceTexts::close_tab, {"탭 닫기", "Close tab", "タブを閉じる", "关闭标签", "關閉分頁"}},
    {&InterfaceTexts::new_tab, {"새 탭", "New tab", "新しいタブ", "新标签", "新分頁"}},
    {&InterfaceTexts::tab, {"탭", "Tab", "タブ", "标签", "分頁"}},
    {&InterfaceTexts::no_selection,
     {"선택 영역 없음", "No selection", "選択範囲がありません", "没有选择区域", "沒有選取範圍"}},
    {&InterfaceTexts::copied, {"복사됨", "Copied", "コピーしました", "已复制", "已複製"}},
    {&InterfaceTexts::copied_to_clipboard,
     {"클립보드로 복사되었습니다", "Copied to clipboard", "クリップボードにコピーしました", "已复制到剪贴板",
      "已複製到剪貼簿"}},
    {&InterfaceTexts::selection_cut,
     {"선택 영역 잘라냄", "Cut selection", "選択範囲を切り取りました", "已剪切选择", "已剪下選取範圍"}},
    {&InterfaceTexts::selection_clipboard_empty,
     {"선택 클립보드가 비어 있음", "Selection clipboard is empty", "選択クリップボードは空です", "选择剪贴板为空",
      "選取剪貼簿是空的"}},
    {&InterfaceTexts::paste_outside_image,
     {"붙여넣기 위치가 이미지 밖에 있음", "Paste target is outside image", "貼り付け位置が画像の外です",
      "粘贴位置在图像外", "貼上位置在影像外"}},
    {&InterfaceTexts::pasted, {"붙여넣음", "Pasted", "貼り付けました", "已粘贴", "已貼上"}},
    {&InterfaceTexts::color, {"색", "Color", "色", "颜色", "色彩"}},
    {&InterfaceTexts::picker_hint,
     {"작업화면에서 원하는 색상을 마우스로 선택하세요.", "Click the color you want on the work area.",
      "作業画面で使いたい色をマウスで選択してください。", "请在工作画面中用鼠标选择需要的颜色。",
      "請在工作畫面中用滑鼠選取需要的色彩。"}},
    {&InterfaceTexts::picker_selected,
     {"이 선택되었습니다.", " selected.", "を選択しました。", "已选择。", "已選取。"}},
    {&InterfaceTexts::picker_cleared,
     {"색 선택이 해제되었습니다.", "Color picker cleared.", "色の選択を解除しました。", "已取消取色。",
      "已取消色彩選擇。"}},
    {&InterfaceTexts::custom_color, {"사용자 색", "Custom color", "ユーザー色", "自定义颜色", "自訂色彩"}},
    {&InterfaceTexts::zoom_status, {"확대", "Zoom", "ズーム", "缩放", "縮放"}},
    {&InterfaceTexts::size_status, {"굵기", "Size", "太さ", "粗细", "粗細"}},
    {&InterfaceTexts::clipboard_no_image,
     {"클립보드에 이미지 없음", "Clipboard has no image", "クリップボードに画像がありません", "剪贴板没有图像",
      "剪貼簿沒有影像"}},
    {&InterfaceTexts::clipboard_error,
     {"클립보드 오류", "Clipboard error", "クリップボードエラー", "剪贴板错误", "剪貼簿錯誤"}},
    {&InterfaceTexts::opened_image,
     {"이미지를 열었습니다", "Opened image", "画像を開きました", "已打开图像", "已開啟影像"}},
    {&InterfaceTexts::open_failed, {"열기 실패", "Open failed", "開く処理に失敗しました", "打开失败", "開啟失敗"}},
    {&InterfaceTexts::saved_image,
     {"이미지를 저장했습니다", "Saved image", "画像を保存しました", "已保存图像", "已儲存影像"}},
    {&InterfaceTexts::save_failed, {"저장 실패", "Save failed", "保存に失敗しました", "保存失败", "儲存失敗"}},
}};

// Counts the struct's texts by size, from app_name to the end. With 16-byte views the 78 rows need
// exactly 1248 bytes, so a field added without a row makes 1264 and fails. This relies on app_name
// being the first text and on nothing but texts following it.
static_assert(sizeof(InterfaceTexts) - offsetof(InterfaceTexts, app_name) == TEXT_COUNT * sizeof(std::string_view),
              "InterfaceTexts must hold its language, then exactly one text per table row");

// Evaluated by the compiler through the static_assert below, so it costs nothing at run time. It
// also catches a language left out of a row, since the missing columns are filled with empty
// views.
constexpr bool no_empty_text() {
  for (const auto& row : TEXTS) {
    for (const auto text : row.text) {
      if (text.empty()) return false;
    }
  }
  return true;
}
static_assert(no_empty_text(), "every interface text is non-empty");

// Compares each pair of rows once, as b starts after a. Distinct fields alone would not prove that
// all are filled; together with the size check above, which makes the number of rows equal the
// number of texts, no field can be left over.
constexpr bool every_field_once() {
  for (std::size_t a = 0; a < TEXTS.size(); ++a) {
    for (std::size_t b = a + 1; b < TEXTS.size(); ++b) {
      if (TEXTS[a].field == TEXTS[b].field) return false;
    }
  }
  return true;
}
static_assert(every_field_once(), "every field is filled by exactly one row");

}  // namespace

// Takes the part of LANG before the encoding: "ko_KR.UTF-8" gives "ko_KR". The underscore is kept,
// while the fallback is written with a hyphen, so whoever reads the code meets both forms. Unset,
// invalid UTF-8 and nothing before the dot all give "en-US".
std::string os_language_code() {
  const char* raw = std::getenv("LANG");
  // Has to come before the view is made, because building a string_view from a null pointer is
  // undefined.
  if (raw == nullptr) return "en-US";
  const std::string_view value(raw);
  if (!paint_core::utf8::is_valid(value)) return "en-US";
  // Without a dot, find returns npos and substr keeps the whole value, so "C" stays "C". A value
  // such as ".UTF-8" leaves nothing, which the next test handles.
  const std::string_view code = value.substr(0, value.find('.'));
  if (code.empty()) return "en-US";
  // Copied into a string of its own, as the environment's storage may change after a later setenv
  // or putenv.
  return std::string(code);
}

InterfaceTexts InterfaceTexts::for_language(paint_core::Language language) {
  // The enumerators' values must follow the column order given at TextRow, starting with Korean at
  // 0. The lookup below has no bounds check, so the value must stay under LANGUAGE_COUNT.
  const std::size_t column = language.value;
  InterfaceTexts texts{.language = language};
  for (const auto& row : TEXTS) {
    // For Japanese the column is 2, so the row of `open` writes "開く" into texts.open. Each field
    // starts out empty and is filled by its one row.
    texts.*row.field = row.text[column];
  }
  return texts;
}

// These texts are outside the table, and the checks on TEXTS do not look at them. A new field
// needs a value in each of the five returns, placed in the order of the struct's declaration, as
// designated initializers require.
ExtraTexts ExtraTexts::for_language(paint_core::Language language) {
  using L = paint_core::Language;
  switch (language.value) {
    case L::Korean:
      return {.history_trimmed = "메모리를 아끼려고 가장 오래된 실행 취소 단계를 지웠습니다",
              .quit = "끝내기",
              .fit = "화면에 맞추기",
              .image_too_large = "이미지가 너무 큽니다:",
              .save_before_closing_tab = "이 탭을 닫기 전에 변경 내용을 저장하시겠습니까?",
              .save_and_close_tab = "저장하고 닫기",
              .save_before_opening = "다른 이미지를 열기 전에 변경 내용을 저장하시겠습니까?",
              .save_and_open = "저장하고 열기",
              .save_before_new_image = "새 이미지를 만들기 전에 변경 내용을 저장하시겠습니까?",
              .save_and_new_image = "저장하고 새로 만들기",
              .save_before_update = "업데이트를 위해 다시 시작하기 전에 변경 내용을 저장하시겠습니까?",
              .save_and_update = "저장하고 업데이트"};
    case L::Japanese:
      return {.history_trimmed = "メモリを節約するため、最も古い取り消し履歴を削除しました",
              .quit = "終了",
              .fit = "ウィンドウに合わせる",
              .image_too_large = "画像が大きすぎます:",
              .save_before_closing_tab = "このタブを閉じる前に変更を保存しますか?",
              .save_and_close_tab = "保存して閉じる",
              .save_before_opening = "別の画像を開く前に変更を保存しますか?",
              .save_and_open = "保存して開く",
              .save_before_new_image = "新しい画像を作成する前に変更を保存しますか?",
              .save_and_new_image = "保存して新規作成",
              .save_before_update = "更新のために再起動する前に変更を保存しますか?",
              .save_and_update = "保存して更新"};
    case L::SimplifiedChinese:
      return {.history_trimmed = "为节省内存，已删除最早的撤销步骤",
              .quit = "退出",
              .fit = "适合窗口",
              .image_too_large = "图像太大:",
              .save_before_closing_tab = "关闭此标签前是否保存更改?",
              .save_and_close_tab = "保存并关闭",
              .save_before_opening = "打开其他图像前是否保存更改?",
              .save_and_open = "保存并打开",
              .save_before_new_image = "新建图像前是否保存更改?",
              .save_and_new_image = "保存并新建",
              .save_before_update = "重新启动以更新前是否保存更改?",
              .save_and_update = "保存并更新"};
    case L::TraditionalChinese:
      return {.history_trimmed = "為節省記憶體，已刪除最早的復原步驟",
              .quit = "結束",
              .fit = "符合視窗",
              .image_too_large = "影像太大:",
              .save_before_closing_tab = "關閉此分頁前要儲存變更嗎?",
              .save_and_close_tab = "儲存並關閉",
              .save_before_opening = "開啟其他影像前要儲存變更嗎?",
              .save_and_open = "儲存並開啟",
              .save_before_new_image = "新增影像前要儲存變更嗎?",
              .save_and_new_image = "儲存並新增",
              .save_before_update = "重新啟動以更新前要儲存變更嗎?",
              .save_and_update = "儲存並更新"};
    // English leaves the switch for the return after it, which also serves any value that no case
    // names, so the function returns a full set of texts in either event.
    case L::English:
      break;
  }
  return {.history_trimmed = "Oldest undo steps dropped to save memory",
          .quit = "Quit",
          .fit = "Fit",
          .image_too_large = "Image too large:",
          .save_before_closing_tab = "Save changes before closing this tab?",
          .save_and_close_tab = "Save and close",
          .save_before_opening = "Save changes before opening another image?",
          .save_and_open = "Save and open",
          .save_before_new_image = "Save changes before creating a new image?",
          .save_and_new_image = "Save and create new",
          .save_before_update = "Save changes before restarting to update?",
          .save_and_update = "Save and update"};
}

// Lists the 78 table texts first and the extra ones after them. The structs it reads are
// temporary, but the views in the list point at literals and outlive them. Equal texts are not
// removed: in English "Save and close" comes from both sets, which does no harm to
// InterfaceFont::want, since it collects characters in a set.
std::vector<std::string_view> every_text(paint_core::Language language) {
  const InterfaceTexts texts = InterfaceTexts::for_language(language);
  std::vector<std::string_view> all;
  for (const auto& row : TEXTS) all.push_back(texts.*row.field);
  // ExtraTexts holds nothing but texts, so it reads as an array of them: a text added to it
  // is taken in here without a list to keep up to date.
  constexpr std::size_t extra_count = sizeof(ExtraTexts) / sizeof(std::string_view);
  // The division above rounds down, so this catches a field of another size. With 16-byte views,
  // twelve texts take 192 bytes; a bool added to them makes 200 with padding, which still divides
  // to 12, but 12 x 16 is not 200.
  static_assert(sizeof(ExtraTexts) == extra_count * sizeof(std::string_view),
                "ExtraTexts must hold only std::string_view fields");
  // bit_cast copies the struct's bytes into a real array, so no pointer has to step from one field
  // to the next, which the language does not allow. The loop keeps that array alive until it ends.
  for (const std::string_view text :
       std::bit_cast<std::array<std::string_view, extra_count>>(ExtraTexts::for_language(language))) {
    all.push_back(text);
  }
  return all;
}

}  // namespace zorvel
