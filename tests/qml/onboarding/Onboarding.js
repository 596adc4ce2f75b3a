.pragma library
.import "../support/MainWindow.js" as MainWindow

// The onboarding screen's parts as the tests reach them.

var named = MainWindow.named

// Every part whose presence depends on the step, in column order.
const kParts = ["displayName", "inviteToken", "existingAccountCode", "wordsPanel",
                "onboardingPrimaryButton", "connectExistingButton", "onboardingBackButton",
                "onboardingStatus", "keyNotice"]

// The parts shown on each step and mode.
const kShown = {
    welcome: ["onboardingPrimaryButton", "connectExistingButton"],
    token: ["displayName", "inviteToken", "onboardingPrimaryButton", "onboardingBackButton",
            "onboardingStatus", "keyNotice"],
    code: ["displayName", "existingAccountCode", "onboardingPrimaryButton",
           "onboardingBackButton", "onboardingStatus"],
    words: ["displayName", "wordsPanel", "onboardingPrimaryButton", "onboardingBackButton",
            "onboardingStatus"],
}

const kWords = "лампа-река-сова-гора / ветер-кедр-мост-пирог"
