#include "wire/slug.h"

#include <gtest/gtest.h>

namespace wire {
namespace {

TEST(Slug, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Send message", "Send_message"},
      {" \u00D7 ", "\u00D7"},
      {"2 \u00D7 (3)", "2_\u00D7_3"},
      {"...x...", "x"},
      {"abcdefghijklmnopqrstuvwxyzABCD", "abcdefghijklmnopqrstuvwx"},
      {"A\u2014B", "A_B"},
      {"  ()!? ", ""},
      {"", ""},
      {"snake_case", "snake_case"},
      {"a__b  c", "a_b_c"},
      {"50% off", "50%_off"},
      {"a+b-c", "a+b-c"},
      {"\u00F7", "\u00F7"},
      {"\u53D1\u9001 \u6D88\u606F", "\u53D1\u9001_\u6D88\u606F"},  // 发送 消息
      {"\u0663\u0664", "\u0663\u0664"},                          // Arabic-Indic digits
      {"x\u00B2", "x"},                                          // superscript two is no decimal digit
      {"Caf\u00E9", "Caf\u00E9"},
      {"a.", "a"},
      {"a b c d e f g h i j k l m n o p q r s t u v w x y z", "a_b_c_d_e_f_g_h_i_j_k_l_m_n_o_p_q_r_s_t_u_v_w_x"},
  };
  for (const auto& c : cases) EXPECT_EQ(slug(c.in), c.want) << c.in;
}

TEST(Slug, SegDropsLeadingSigns) {
  EXPECT_EQ(seg("+-.codex"), "codex");
  EXPECT_EQ(seg("-x-"), "x-");
  EXPECT_EQ(seg("My Mac"), "My_Mac");
  EXPECT_EQ(seg("+++"), "");
  EXPECT_EQ(seg("-.+"), "");
  EXPECT_EQ(seg("- . +"), "_._+");  // only the leading signs go, not the separators between them
  EXPECT_EQ(seg("-_a"), "_a");  // the separator after a leading sign stays
}

}  // namespace
}  // namespace wire
