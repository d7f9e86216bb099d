/*
 * Declares a single QObject whose private slots QTest finds through the meta-object and runs in
 * the order they are declared.
 */
#pragma once
// The window and the panel on the offscreen platform, as QTest slots.
#include <QObject>

// A test has to be declared under private slots: an ordinary member function would compile, but
// QTest would not run it.
class QmlTest : public QObject {
  Q_OBJECT
 private slots:
  // QTest calls this once before the first test, and no test runs if it fails.
  void initTestCase();
  // QTest calls this again before each test slot.
  void init();
  void loginTypingReturnAndStepChange();
  void returnInPasswordWithoutUserStillAuthenticates();
  void signupShortPasswordShowsBanner();
  void replaceAlertPairs();
  void laterOpensShellAndNavigation();
  void pickerSheetDismissalClearsChoices();
  void pickerRowsAndScopeBar();
  void terminalBarModeAndLongPath();
  void cropDragGivesItsString();
  void lessonSheetRunsTheCommand();
  void accountSectionLongValuesAndUnbinding();
  void settingsPillsSwitchSectionsAndAppear();
  void settingsSwitchesShowWhatTheModelPublishes();
  void virtualDisplayCardControls();
  void accessSectionChecksAndCopy();
  void previewPortFieldAndCreate();
  void appsSwitchesOptionsAndCardHeights();
  void workspacePanelSaveApplyAndRemoval();
  void popoverControls();
  void qrViewRendersOncePerPayload();
  void tabRowsHaveAccessibleNames();
  void homeQRPopoverPointsAtItsButton();
  void folderDialogOnTheRealModel();
};
