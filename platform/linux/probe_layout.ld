/* What `voice-input --status` runs and reads, in the order it first does, on
   a few pages of their own: written by bench/probe_layout.py
   (bench/README.md). Augments the linker's own script. */
SECTIONS
{
  .text.probe :
  {
    *Scrt1.o(.text)
    *crtbeginS.o(.text)
    *(.text.startup._GLOBAL__sub_I__ZN11voice_input2os14prepareProcessEv)
    *(.text.__cxa_guard_acquire)
    *(.text.__cxa_guard_release)
    *(.text.startup._GLOBAL__sub_I__ZN11voice_input13linux_backend13AsioMainQueue4makeEv)
    *(.text._ZN4asio15system_categoryEv)
    *(.text.startup._GLOBAL__sub_I_eh_alloc.cc)
    *(.text.startup._GLOBAL__sub_I_system_error.cc)
    *(.text.startup._GLOBAL__sub_I_cxx11_locale_inst.cc)
    *(.text.startup._GLOBAL__sub_I_cxx11_wlocale_inst.cc)
    *(.text.startup._GLOBAL__sub_I_locale_inst.cc)
    *(.text.startup._GLOBAL__sub_I_wlocale_inst.cc)
    *(.text.startup._GLOBAL__sub_I_cxx11_ios_failure.cc)
    *(.text.startup.main)
    *(.text._ZN11voice_input2os14prepareProcessEv)
    *(.text._ZN11voice_input5posix14prepareProcessEv)
    *(.text._Znwm)
    *(.text._ZN11voice_input10chooseModeESt4spanIKSt17basic_string_viewIcSt11char_traitsIcEELm18446744073709551615EE)
    *(.text._ZN11voice_input2os18probeRunsLibrariesEv)
    *(.text._ZN11voice_input2os18makeStandardOutputEv)
    *(.text._ZN11voice_input5posix18makeStandardOutputEv)
    *(.text._ZNSt18condition_variableC2Ev)
    *(.text._ZN11voice_input2os11makeProcessEv)
    *(.text._ZN11voice_input5posix11makeProcessEv)
    *(.text._ZN11voice_input2os10makeSpeechEv)
    *(.text._ZN11voice_input13linux_backend10makeSpeechENSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE)
    *(.text._ZN11voice_input2os9makeAudioEv)
    *(.text._ZN11voice_input13linux_backend9makeAudioENS0_12PulseOptionsE)
    *(.text._ZN11voice_input7runMainESt4spanIKSt17basic_string_viewIcSt11char_traitsIcEELm18446744073709551615EERNS_6SpeechERNS_5AudioERNS_6OutputERNS_7ProcessEPFSt10unique_ptrINS_9MainQueueESt14default_deleteISG_EEvEPFvvE)
    *(.text._ZN11voice_input14runStatusProbeERNS_6SpeechERNS_6OutputERNS_7ProcessE)
    *(.text._ZN11voice_input13linux_backend12_GLOBAL__N_118PocketSphinxSpeech14makeRecognizerESt17basic_string_viewIcSt11char_traitsIcEE)
    *(.text._ZN11voice_input13linux_backend12isLocaleNameESt17basic_string_viewIcSt11char_traitsIcEE)
    *(.text._ZN11voice_input13linux_backend12_GLOBAL__N_111modelFolderERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEESt17basic_string_viewIcS5_E)
    *(.text._ZdlPvm)
    *(.text._ZdlPv)
    *(.text._ZN11voice_input13linux_backend13hasModelFilesESt17basic_string_viewIcSt11char_traitsIcEE)
    *(.text._ZNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEC2EPKcmRKS3_.constprop.0)
    *(.text._ZNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEE9_M_mutateEmmPKcm)
    *(.text._ZN11voice_input13linux_backend12_GLOBAL__N_118PocketSphinxSpeech19authorizationStatusEv)
    *(.text._ZN11voice_input17authorizationWordEl)
    *(.text._ZN11voice_input11SpeechEvent6statusESt17basic_string_viewIcSt11char_traitsIcEES4_)
    *(.text._ZN11voice_input11emitAndExitERKNS_11SpeechEventEiRNS_6OutputERNS_7ProcessE)
    *(.text._ZN11voice_input10encodeJsonB5cxx11ERKNS_11SpeechEventE)
    *(.text._ZN11voice_input12_GLOBAL__N_112appendMemberERNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEESt17basic_string_viewIcS4_ERKS6_)
    *(.text._ZN11voice_input4text11isValidUtf8ESt17basic_string_viewIcSt11char_traitsIcEE)
    *(.text._ZN11voice_input4text12_GLOBAL__N_118skipShortSequencesEPKhmRmm)
    *(.text._ZN11voice_input12_GLOBAL__N_112appendStringERNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEESt17basic_string_viewIcS4_E)
    *(.text._ZN11voice_input5posix12_GLOBAL__N_110LineOutput9writeLineESt17basic_string_viewIcSt11char_traitsIcEEb)
    *(.text._ZN11voice_input5posix10LineWriter5writeESt17basic_string_viewIcSt11char_traitsIcEEb)
    *(.text._ZN11voice_input5posix12_GLOBAL__N_112PosixProcess4exitEi)
    *(.text._ZN11voice_input5posix20standardOutputWriterEv)
    *(.text._ZN11voice_input5posix10LineWriter15exitWhenWrittenEi)
  }
}
INSERT BEFORE .text;
SECTIONS
{
  .rodata.probe :
  {
    *(.rodata._ZN11voice_input13linux_backend15kModelDirectoryE)
    *libvoice_input_core.a:entry.cpp.o(.rodata.str1.1)
    *libvoice_input_linux_backend.a:model_check.cpp.o(.rodata.str1.1)
    *(.rodata._ZN11voice_input13linux_backend14findModelFilesERKNSt10filesystem7__cxx114pathE.str1.1)
    *(.rodata._ZN11voice_input4text10repairUtf8B5cxx11ESt17basic_string_viewIcSt11char_traitsIcEE.str1.1)
    *(.rodata._ZN11voice_input14runStatusProbeERNS_6SpeechERNS_6OutputERNS_7ProcessE.str1.1)
    *(.rodata._ZN11voice_input12_GLOBAL__N_112appendStringERNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEESt17basic_string_viewIcS4_E.str1.8)
  }
}
INSERT BEFORE .rodata;
