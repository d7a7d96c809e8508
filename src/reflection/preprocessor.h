// Preprocessor helpers of the reflected-enum macro: apply a macro to each of
// up to 64 arguments, passing a fixed context argument along.
#pragma once

// Joins two tokens after expanding them. Operands of ## are pasted unexpanded, so this outer step
// exists to let macro arguments expand first: REFLECTION_PP_CAT(REFLECTION_PP_FE_,
// REFLECTION_PP_COUNT(a, b, c)) becomes REFLECTION_PP_FE_3. Calling the inner macro directly would
// paste the name REFLECTION_PP_COUNT itself instead of its result.
#define REFLECTION_PP_CAT(a, b) REFLECTION_PP_CAT_I(a, b)
#define REFLECTION_PP_CAT_I(a, b) a##b

// Gives the number of arguments as a literal token that can be pasted into a macro name. The
// arguments push the descending list to the right, so the 65th position holds the count: with
// three arguments it is the 62nd number of the list, which is 3. The empty item after the last
// comma gives the "..." of the inner macro an argument even when only one is counted. An empty
// call counts as 1, since it passes one empty argument, and an argument with an unparenthesised
// comma, such as A<int, long>, counts as two.
#define REFLECTION_PP_COUNT(...)                                                                   \
    REFLECTION_PP_COUNT_I(__VA_ARGS__, 64, 63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, \
                          49, 48, 47, 46, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32,  \
                          31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14,  \
                          13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, )
// Picks its 65th argument, n, and drops the rest. The 64 placeholders before n must match the
// length of the number list above; one more or one fewer shifts every count. With more than 64
// counted arguments, n is the caller's own 65th argument rather than a number.
#define REFLECTION_PP_COUNT_I(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, \
                              _16, _17, _18, _19, _20, _21, _22, _23, _24, _25, _26, _27, _28,  \
                              _29, _30, _31, _32, _33, _34, _35, _36, _37, _38, _39, _40, _41,  \
                              _42, _43, _44, _45, _46, _47, _48, _49, _50, _51, _52, _53, _54,  \
                              _55, _56, _57, _58, _59, _60, _61, _62, _63, _64, n, ...)         \
    n

// REFLECTION_PP_FOR_EACH(m, ctx, a, b, c) expands to m(ctx, a), m(ctx, b), m(ctx, c).
#define REFLECTION_PP_FOR_EACH(m, ctx, ...) \
    REFLECTION_PP_CAT(REFLECTION_PP_FE_, REFLECTION_PP_COUNT(__VA_ARGS__))(m, ctx, __VA_ARGS__)
// End of the chain. It takes exactly one element and adds no comma after it, so the whole
// expansion is a list without a trailing comma.
#define REFLECTION_PP_FE_1(m, ctx, x) m(ctx, x)
// Each step applies m to the first element and hands the others to the macro numbered one lower,
// which keeps the elements in order. A separate macro per length is needed because the
// preprocessor does not expand a macro again inside its own expansion. For the same reason m
// cannot itself use REFLECTION_PP_FOR_EACH.
#define REFLECTION_PP_FE_2(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_1(m, ctx, __VA_ARGS__)
// For a, b, c this gives m(ctx, a), then step 2 with b, c gives m(ctx, b), then step 1 gives
// m(ctx, c). ctx must hold no top-level comma, even after expansion, or its tail would be taken
// for an element.
#define REFLECTION_PP_FE_3(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_2(m, ctx, __VA_ARGS__)
// Elements are macro-expanded on their way down the chain, so m receives the replacement of an
// element that is itself a defined macro, and # in m would stringise that replacement.
#define REFLECTION_PP_FE_4(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_3(m, ctx, __VA_ARGS__)
#define REFLECTION_PP_FE_5(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_4(m, ctx, __VA_ARGS__)
#define REFLECTION_PP_FE_6(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_5(m, ctx, __VA_ARGS__)
#define REFLECTION_PP_FE_7(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_6(m, ctx, __VA_ARGS__)
#define REFLECTION_PP_FE_8(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_7(m, ctx, __VA_ARGS__)
#define REFLECTION_PP_FE_9(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_8(m, ctx, __VA_ARGS__)
#define REFLECTION_PP_FE_10(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_9(m, ctx, __VA_ARGS__)
#define REFLECTION_PP_FE_11(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_10(m, ctx, __VA_ARGS__)
#define REFLECTION_PP_FE_12(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_11(m, ctx, __VA_ARGS__)
#define REFLECTION_PP_FE_13(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_12(m, ctx, __VA_ARGS__)
#define REFLECTION_PP_FE_14(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_13(m, ctx, __VA_ARGS__)
#define REFLECTION_PP_FE_15(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_14(m, ctx, __VA_ARGS__)
#define REFLECTION_PP_FE_16(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_15(m, ctx, __VA_ARGS__)
#define REFLECTION_PP_FE_17(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_16(m, ctx, __VA_ARGS__)
#define REFLECTION_PP_FE_18(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_17(m, ctx, __VA_ARGS__)
#define REFLECTION_PP_FE_19(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_18(m, ctx, __VA_ARGS__)
#define REFLECTION_PP_FE_20(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_19(m, ctx, __VA_ARGS__)
#define REFLECTION_PP_FE_21(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_20(m, ctx, __VA_ARGS__)
#define REFLECTION_PP_FE_22(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_21(m, ctx, __VA_ARGS__)
#define REFLECTION_PP_FE_23(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_22(m, ctx, __VA_ARGS__)
#define REFLECTION_PP_FE_24(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_23(m, ctx, __VA_ARGS__)
#define REFLECTION_PP_FE_25(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_24(m, ctx, __VA_ARGS__)
#define REFLECTION_PP_FE_26(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_25(m, ctx, __VA_ARGS__)
#define REFLECTION_PP_FE_27(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_26(m, ctx, __VA_ARGS__)
#define REFLECTION_PP_FE_28(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_27(m, ctx, __VA_ARGS__)
#define REFLECTION_PP_FE_29(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_28(m, ctx, __VA_ARGS__)
#define REFLECTION_PP_FE_30(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_29(m, ctx, __VA_ARGS__)
#define REFLECTION_PP_FE_31(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_30(m, ctx, __VA_ARGS__)
// The number in a name must equal the count of elements passed. If this step called number 30
// instead of 31, one element too many would travel down and the error would appear only at
// REFLECTION_PP_FE_1, far from the wrong line.
#define REFLECTION_PP_FE_32(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_31(m, ctx, __VA_ARGS__)
#define REFLECTION_PP_FE_33(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_32(m, ctx, __VA_ARGS__)
#define REFLECTION_PP_FE_34(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_33(m, ctx, __VA_ARGS__)
#define REFLECTION_PP_FE_35(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_34(m, ctx, __VA_ARGS__)
#define REFLECTION_PP_FE_36(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_35(m, ctx, __VA_ARGS__)
#define REFLECTION_PP_FE_37(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_36(m, ctx, __VA_ARGS__)
#define REFLECTION_PP_FE_38(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_37(m, ctx, __VA_ARGS__)
#define REFLECTION_PP_FE_39(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_38(m, ctx, __VA_ARGS__)
#define REFLECTION_PP_FE_40(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_39(m, ctx, __VA_ARGS__)
#define REFLECTION_PP_FE_41(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_40(m, ctx, __VA_ARGS__)
#define REFLECTION_PP_FE_42(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_41(m, ctx, __VA_ARGS__)
#define REFLECTION_PP_FE_43(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_42(m, ctx, __VA_ARGS__)
#define REFLECTION_PP_FE_44(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_43(m, ctx, __VA_ARGS__)
#define REFLECTION_PP_FE_45(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_44(m, ctx, __VA_ARGS__)
#define REFLECTION_PP_FE_46(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_45(m, ctx, __VA_ARGS__)
#define REFLECTION_PP_FE_47(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_46(m, ctx, __VA_ARGS__)
#define REFLECTION_PP_FE_48(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_47(m, ctx, __VA_ARGS__)
#define REFLECTION_PP_FE_49(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_48(m, ctx, __VA_ARGS__)
#define REFLECTION_PP_FE_50(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_49(m, ctx, __VA_ARGS__)
#define REFLECTION_PP_FE_51(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_50(m, ctx, __VA_ARGS__)
#define REFLECTION_PP_FE_52(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_51(m, ctx, __VA_ARGS__)
#define REFLECTION_PP_FE_53(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_52(m, ctx, __VA_ARGS__)
#define REFLECTION_PP_FE_54(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_53(m, ctx, __VA_ARGS__)
#define REFLECTION_PP_FE_55(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_54(m, ctx, __VA_ARGS__)
#define REFLECTION_PP_FE_56(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_55(m, ctx, __VA_ARGS__)
#define REFLECTION_PP_FE_57(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_56(m, ctx, __VA_ARGS__)
#define REFLECTION_PP_FE_58(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_57(m, ctx, __VA_ARGS__)
#define REFLECTION_PP_FE_59(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_58(m, ctx, __VA_ARGS__)
#define REFLECTION_PP_FE_60(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_59(m, ctx, __VA_ARGS__)
#define REFLECTION_PP_FE_61(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_60(m, ctx, __VA_ARGS__)
#define REFLECTION_PP_FE_62(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_61(m, ctx, __VA_ARGS__)
#define REFLECTION_PP_FE_63(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_62(m, ctx, __VA_ARGS__)
// Longest list supported. Raising the limit means changing three places together: a further step
// here, a further placeholder before n in REFLECTION_PP_COUNT_I, and a higher number at the front
// of the list in REFLECTION_PP_COUNT.
#define REFLECTION_PP_FE_64(m, ctx, x, ...) m(ctx, x), REFLECTION_PP_FE_63(m, ctx, __VA_ARGS__)
